// FilePathPolicy: whether a local file may use a UNC (network) path. With the preference
// "network.file.disable_unc_paths" set, UNC paths are refused except under the few directories
// the engine itself needs (runtime and profile directories that happen to lie on a share).
#ifndef KELCOM_IO_FILEPATHPOLICY_H_
#define KELCOM_IO_FILEPATHPOLICY_H_

#include "kelcom/strings/bqString.h"

namespace halvane::FilePathPolicy {

// Reads "network.file.disable_unc_paths" through aGetBoolPref (null: the preference is unset,
// default false). The preferences service passes its own reader once it exists.
void LoadFilePathPrefs(bool (*aGetBoolPref)(const char* aName, bool aDefault) = nullptr);
// Sets the UNC blocking flag directly (start-up code without preferences, and tests).
void SetBlockUncPaths(bool aBlock);
// Adds the UNC ones among "ZreD", "ProfD" and "ProfLD" of the directory service to the allowed
// list.
void AllowSpecialDirectories();
// Adds one allowed UNC directory (unless already listed).
void AllowDirectory(const bqAString& aPath);
// Forgets the allowed list (tests).
void ClearAllowedDirectories();

bool IsBlockedUncPath(const bqAString& aPath);
// "X:\" at the start, X an ASCII letter.
bool HasDrivePrefix(const bqAString& aPath);
// Folds "." and ".." of a UNC path; false when it climbs above its first name or has an empty
// segment.
bool NormalizeUncPath(const bqAString& aPath, bqAString& aOut);

}  // namespace halvane::FilePathPolicy

#endif  // KELCOM_IO_FILEPATHPOLICY_H_
