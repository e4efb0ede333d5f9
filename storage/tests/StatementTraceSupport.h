// Collects the text of every statement that any connection of the process runs, from the moment
// a connection opens: an auto-extension installs the trace on each new SQLite handle.
#ifndef STORAGE_TESTS_STATEMENTTRACESUPPORT_H_
#define STORAGE_TESTS_STATEMENTTRACESUPPORT_H_

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

namespace halvane::storage::testing {

class StatementTrace {
 public:
  StatementTrace() {
    Texts().clear();
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(Install));
  }
  ~StatementTrace() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(Install)); }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(Lock());
    return Texts();
  }
  // Installs the trace on a handle opened before the trace existed.
  static void Attach(sqlite3* aDb) { Install(aDb, nullptr, nullptr); }

 private:
  static std::mutex& Lock() {
    static std::mutex sLock;
    return sLock;
  }
  static std::vector<std::string>& Texts() {
    static std::vector<std::string> sTexts;
    return sTexts;
  }
  static int Trace(unsigned, void*, void* aStatement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(aStatement));
    std::lock_guard<std::mutex> lock(Lock());
    Texts().push_back(sql ? sql : "");
    return 0;
  }
  static int Install(sqlite3* aDb, char**, const sqlite3_api_routines*) {
    return sqlite3_trace_v2(aDb, SQLITE_TRACE_STMT, Trace, nullptr);
  }
};

}  // namespace halvane::storage::testing

#endif  // STORAGE_TESTS_STATEMENTTRACESUPPORT_H_
