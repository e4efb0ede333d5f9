// Owning smart pointers: bqCOMPtr<T> holds an interface, RefPtr<T> a concrete class; both AddRef
// on store and Release on drop. Raw pointers borrow.
#ifndef KELCOM_CONTAINERS_BQCOMPTR_H_
#define KELCOM_CONTAINERS_BQCOMPTR_H_

#include <stddef.h>

#include <utility>

template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  RefPtr(T* aRawPtr) : mRawPtr(aRawPtr) {
    if (mRawPtr) {
      mRawPtr->AddRef();
    }
  }
  RefPtr(const RefPtr& aOther) : RefPtr(aOther.mRawPtr) {}
  RefPtr(RefPtr&& aOther) : mRawPtr(aOther.mRawPtr) { aOther.mRawPtr = nullptr; }
  template <class U>
  RefPtr(RefPtr<U>&& aOther) : mRawPtr(aOther.forget()) {}
  ~RefPtr() {
    if (mRawPtr) {
      mRawPtr->Release();
    }
  }

  // AddRefs the new pointer before releasing the old one, so self-assignment is safe.
  RefPtr& operator=(T* aRawPtr) {
    if (aRawPtr) {
      aRawPtr->AddRef();
    }
    T* old = mRawPtr;
    mRawPtr = aRawPtr;
    if (old) {
      old->Release();
    }
    return *this;
  }
  RefPtr& operator=(const RefPtr& aOther) { return *this = aOther.mRawPtr; }
  RefPtr& operator=(RefPtr&& aOther) {
    if (this != &aOther) {
      T* old = mRawPtr;
      mRawPtr = aOther.mRawPtr;
      aOther.mRawPtr = nullptr;
      if (old) {
        old->Release();
      }
    }
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

  // Gives up ownership without releasing.
  [[nodiscard]] T* forget() {
    T* result = mRawPtr;
    mRawPtr = nullptr;
    return result;
  }
  // Adopts a pointer that already carries a reference.
  static RefPtr dont_AddRef(T* aRawPtr) {
    RefPtr result;
    result.mRawPtr = aRawPtr;
    return result;
  }
  // The out slot for calls that return an AddRef'ed pointer.
  T** StartAssignment() {
    *this = nullptr;
    return &mRawPtr;
  }

  T* get() const { return mRawPtr; }
  operator T*() const { return mRawPtr; }
  T* operator->() const { return mRawPtr; }
  T& operator*() const { return *mRawPtr; }
  explicit operator bool() const { return mRawPtr != nullptr; }

 private:
  T* mRawPtr = nullptr;
};

template <class T>
using bqCOMPtr = RefPtr<T>;

// Out-parameter adaptor: CallGetter(getter_AddRefs(ptr)).
template <class T>
T** getter_AddRefs(RefPtr<T>& aPtr) {
  return aPtr.StartAssignment();
}

template <class T, class... Args>
RefPtr<T> MakeRefPtr(Args&&... aArgs) {
  return RefPtr<T>(new T(std::forward<Args>(aArgs)...));
}

#endif  // KELCOM_CONTAINERS_BQCOMPTR_H_
