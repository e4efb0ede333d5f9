// The parsed command line of a process and the building of a child's command line with Windows
// quoting. The current process's command line is made by Init during start-up and removed by
// Terminate during shutdown, both on one thread; in between it is read without locking.
#ifndef IPC_DUVUROVA_SRC_BASE_COMMANDLINE_H_
#define IPC_DUVUROVA_SRC_BASE_COMMANDLINE_H_

#include <map>
#include <string>
#include <vector>

namespace base {

class CommandLine {
 public:
  CommandLine() = default;
  // A command line for running aProgram (quoted); further values are appended to it.
  explicit CommandLine(const std::u16string& aProgram);

  static void Init();
  static void Terminate();
  // Null before Init and after Terminate.
  static CommandLine* ForCurrentProcess();

  // Switches start with "--", "-" or "/" and may carry "=value"; "--" ends them. Names are kept
  // in lower case (low byte of each character); later repeats replace earlier values.
  void ParseFromString(const std::u16string& aCommandLine);

  bool HasSwitch(const std::u16string& aName) const;
  // The value of a switch, or empty.
  std::u16string GetSwitchValue(const std::u16string& aName) const;
  const std::map<std::string, std::u16string>& Switches() const { return mSwitches; }
  const std::vector<std::u16string>& LooseValues() const { return mLooseValues; }
  std::u16string GetProgram() const { return mProgram; }
  std::u16string GetCommandLineString() const { return mCommandLineString; }

  // Appends a space and the quoted value to the command-line string only.
  void AppendLooseValue(const std::u16string& aValue);

 private:
  std::u16string mCommandLineString;
  std::u16string mProgram;
  std::map<std::string, std::u16string> mSwitches;
  std::vector<std::u16string> mLooseValues;
};

// Quotes an argument so that the Windows argument splitting gives it back unchanged.
std::u16string WindowsStyleQuote(const std::u16string& aArgument);

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_COMMANDLINE_H_
