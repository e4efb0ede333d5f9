// The native connection's own mutex (sqlite3_db_mutex), as the connection and its transaction
// scopes hold it. SQLite's mutex is recursive, so statements may run while it is held. Null
// before the database opens and after it closes: locking then does nothing.
#ifndef STORAGE_SQLITEMUTEX_H_
#define STORAGE_SQLITEMUTEX_H_

#include <sqlite3.h>

class SQLiteMutex {
 public:
  void initWithMutex(sqlite3_mutex* aMutex) { mMutex = aMutex; }
  void destroy() { mMutex = nullptr; }
  void lock() {
    if (mMutex) sqlite3_mutex_enter(mMutex);
  }
  void unlock() {
    if (mMutex) sqlite3_mutex_leave(mMutex);
  }
  bool isSet() const { return mMutex != nullptr; }

 private:
  sqlite3_mutex* mMutex = nullptr;
};

// Holds a SQLiteMutex for a scope.
class SQLiteMutexAutoLock {
 public:
  explicit SQLiteMutexAutoLock(SQLiteMutex& aMutex) : mMutex(aMutex) { mMutex.lock(); }
  ~SQLiteMutexAutoLock() { mMutex.unlock(); }
  SQLiteMutexAutoLock(const SQLiteMutexAutoLock&) = delete;
  SQLiteMutexAutoLock& operator=(const SQLiteMutexAutoLock&) = delete;

 private:
  SQLiteMutex& mMutex;
};

// Releases a held SQLiteMutex for a scope.
class SQLiteMutexAutoUnlock {
 public:
  explicit SQLiteMutexAutoUnlock(SQLiteMutex& aMutex) : mMutex(aMutex) { mMutex.unlock(); }
  ~SQLiteMutexAutoUnlock() { mMutex.lock(); }
  SQLiteMutexAutoUnlock(const SQLiteMutexAutoUnlock&) = delete;
  SQLiteMutexAutoUnlock& operator=(const SQLiteMutexAutoUnlock&) = delete;

 private:
  SQLiteMutex& mMutex;
};

#endif  // STORAGE_SQLITEMUTEX_H_
