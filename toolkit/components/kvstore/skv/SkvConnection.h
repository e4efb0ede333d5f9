// The settings every connection of the SQLite key-value store gets once it is open: write-ahead
// logging with a bounded log, enforced foreign keys, memory temp storage, secure deletion,
// incremental vacuum, the defensive options, and the JSON functions an older SQLite lacks.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVCONNECTION_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVCONNECTION_H_

struct sqlite3;

namespace halvane::skv {

// Returns the SQLite result code of the first failing step, else SQLITE_OK.
int ConfigureConnection(sqlite3* aDb);

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVCONNECTION_H_
