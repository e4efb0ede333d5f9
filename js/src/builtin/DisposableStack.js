// DisposableStack and AsyncDisposableStack. A stack's reserved slots: 0 its list of resource
// records (undefined until the first is added), 1 its state (0 pending, 1 disposed). A record
// holds the resource value, its dispose method and its hint (0 sync, 1 async).

function ThisDisposableStack(stack, async, method) {
  if (!IsDisposableStack(stack, async)) {
    ThrowTypeError(JSMSG_INCOMPATIBLE_PROTO, async ? "AsyncDisposableStack" : "DisposableStack",
                   method, typeof stack);
  }
  if (UnsafeGetInt32FromReservedSlot(stack, 1) === 1) {
    ThrowTypeError(JSMSG_DISPOSABLE_STACK_DISPOSED);
  }
  return stack;
}

function DisposeList(stack) {
  var list = UnsafeGetReservedSlot(stack, 0);
  if (list === undefined) {
    list = [];
    UnsafeSetReservedSlot(stack, 0, list);
  }
  return list;
}

function AppendDisposeRecord(stack, value, method, hint) {
  var list = DisposeList(stack);
  DefineDataProperty(list, list.length, {value: value, method: method, hint: hint});
}

// GetDisposeMethod(V, hint): an async stack falls back to the sync method, wrapped so that
// its call gives a promise.
function GetDisposeMethod(value, hint) {
  var method;
  if (hint === 1) {
    method = value[SymbolAsyncDispose()];
    if (IsNullOrUndefined(method)) {
      var syncMethod = value[SymbolDispose()];
      if (!IsNullOrUndefined(syncMethod)) {
        if (!IsCallable(syncMethod)) {
          ThrowTypeError(JSMSG_DISPOSE_NOT_CALLABLE);
        }
        method = (0, function() {
          var capability = NewPromiseCapability(GetBuiltinPromise());
          try {
            callContentFunction(syncMethod, this);
          } catch (e) {
            callContentFunction(capability.reject, undefined, e);
            return capability.promise;
          }
          callContentFunction(capability.resolve, undefined, undefined);
          return capability.promise;
        });
      }
    }
  } else {
    method = value[SymbolDispose()];
  }
  if (!IsCallable(method)) {
    ThrowTypeError(JSMSG_DISPOSE_NOT_CALLABLE);
  }
  return method;
}

// The dispose method of a value declared with using (hint 0) or await using (hint 1); undefined
// for null or undefined, which only an await using declaration registers.
function UsingDisposeMethod(value, hint) {
  if (IsNullOrUndefined(value)) {
    return undefined;
  }
  if (!IsObject(value)) {
    ThrowTypeError(JSMSG_DISPOSABLE_NOT_OBJ);
  }
  return GetDisposeMethod(value, hint);
}

// Runs the dispose methods of a list of records, last added first, after a completion that threw
// error when hasError. The first failure is the error; each later one suppresses the error so far.
// Throws the resulting error, if any.
function DisposeResourceList(list, hasError, error) {
  if (list !== undefined) {
    for (var i = list.length - 1; i >= 0; i--) {
      var record = list[i];
      try {
        callContentFunction(record.method, record.value);
      } catch (e) {
        error = CombineDisposeError(hasError, error, e);
        hasError = true;
      }
    }
  }
  if (hasError) {
    throw error;
  }
}

// The asynchronous form: each async record's result is awaited before the next record runs; a
// record without a method (await using of null or undefined) asks for one await, taken before
// the next sync record or at the end unless another await has happened. Returns a promise that
// is rejected with the resulting error or fulfilled once all have run.
function DisposeResourceListAsync(list, hasError, error) {
  var capability = NewPromiseCapability(GetBuiltinPromise());
  var state = {index: list === undefined ? -1 : list.length - 1, hasError: hasError,
               error: error, needsAwait: false, hasAwaited: false};
  var fail = (0, (e) => {
    state.error = CombineDisposeError(state.hasError, state.error, e);
    state.hasError = true;
  });
  var step;
  var awaitThen = (0, (value) => {
    try {
      var awaited = PromiseResolve(GetBuiltinPromise(), value);
      PerformPromiseThen(awaited, step, (e) => {
        fail(e);
        step();
      }, undefined);
    } catch (e) {
      fail(e);
      step();
    }
  });
  step = (0, () => {
    while (state.index >= 0) {
      var record = list[state.index];
      if (record.hint === 0 && state.needsAwait && !state.hasAwaited) {
        state.needsAwait = false;
        awaitThen(undefined);
        return;
      }
      state.index--;
      var method = record.method;
      if (method === undefined) {
        state.needsAwait = true;
        continue;
      }
      var result;
      try {
        result = callContentFunction(method, record.value);
      } catch (e) {
        fail(e);
        continue;
      }
      if (record.hint === 1) {
        state.hasAwaited = true;
        awaitThen(result);
        return;
      }
    }
    if (state.needsAwait && !state.hasAwaited) {
      state.needsAwait = false;
      awaitThen(undefined);
      return;
    }
    if (state.hasError) {
      callContentFunction(capability.reject, undefined, state.error);
    } else {
      callContentFunction(capability.resolve, undefined, undefined);
    }
  });
  step();
  return capability.promise;
}

function StackUse(stack, value, hint) {
  if (IsNullOrUndefined(value)) {
    if (hint === 1) {
      AppendDisposeRecord(stack, undefined, undefined, hint);
    }
    return value;
  }
  if (!IsObject(value)) {
    ThrowTypeError(JSMSG_DISPOSABLE_NOT_OBJ);
  }
  var method = GetDisposeMethod(value, hint);
  AppendDisposeRecord(stack, value, method, hint);
  return value;
}

function StackDefer(stack, onDispose, hint) {
  if (!IsCallable(onDispose)) {
    ThrowTypeError(JSMSG_NOT_FUNCTION, typeof onDispose);
  }
  AppendDisposeRecord(stack, undefined, onDispose, hint);
}

function StackAdopt(stack, value, onDispose, hint) {
  if (!IsCallable(onDispose)) {
    ThrowTypeError(JSMSG_NOT_FUNCTION, typeof onDispose);
  }
  var method = (0, () => callContentFunction(onDispose, undefined, value));
  AppendDisposeRecord(stack, undefined, method, hint);
  return value;
}

function StackMove(stack, async) {
  var moved = NewDisposableStack(async, UnsafeGetReservedSlot(stack, 0));
  UnsafeSetReservedSlot(stack, 0, undefined);
  UnsafeSetReservedSlot(stack, 1, 1);
  return moved;
}

// The error after one more failure: the first stays the only error, a later one suppresses
// the error so far.
function CombineDisposeError(hasError, error, thrown) {
  return hasError ? NewSuppressedError(thrown, error) : thrown;
}

function DisposableStack_use(value) {
  return StackUse(ThisDisposableStack(this, false, "use"), value, 0);
}
function DisposableStack_defer(onDispose) {
  StackDefer(ThisDisposableStack(this, false, "defer"), onDispose, 0);
}
function DisposableStack_adopt(value, onDispose) {
  return StackAdopt(ThisDisposableStack(this, false, "adopt"), value, onDispose, 0);
}
function DisposableStack_move() {
  return StackMove(ThisDisposableStack(this, false, "move"), false);
}

function DisposableStack_dispose() {
  var stack = this;
  if (!IsDisposableStack(stack, false)) {
    ThrowTypeError(JSMSG_INCOMPATIBLE_PROTO, "DisposableStack", "dispose", typeof stack);
  }
  if (UnsafeGetInt32FromReservedSlot(stack, 1) === 1) {
    return undefined;
  }
  UnsafeSetReservedSlot(stack, 1, 1);
  var list = UnsafeGetReservedSlot(stack, 0);
  UnsafeSetReservedSlot(stack, 0, undefined);
  DisposeResourceList(list, false, undefined);
  return undefined;
}

function AsyncDisposableStack_use(value) {
  return StackUse(ThisDisposableStack(this, true, "use"), value, 1);
}
function AsyncDisposableStack_defer(onDispose) {
  StackDefer(ThisDisposableStack(this, true, "defer"), onDispose, 1);
}
function AsyncDisposableStack_adopt(value, onDispose) {
  return StackAdopt(ThisDisposableStack(this, true, "adopt"), value, onDispose, 1);
}
function AsyncDisposableStack_move() {
  return StackMove(ThisDisposableStack(this, true, "move"), true);
}

// disposeAsync: the records run last first, each awaited before the next starts; the result
// promise settles once all have run.
function AsyncDisposableStack_disposeAsync() {
  var stack = this;
  var capability = NewPromiseCapability(GetBuiltinPromise());
  if (!IsDisposableStack(stack, true)) {
    try {
      ThrowTypeError(JSMSG_INCOMPATIBLE_PROTO, "AsyncDisposableStack", "disposeAsync",
                     typeof stack);
    } catch (e) {
      callContentFunction(capability.reject, undefined, e);
    }
    return capability.promise;
  }
  if (UnsafeGetInt32FromReservedSlot(stack, 1) === 1) {
    callContentFunction(capability.resolve, undefined, undefined);
    return capability.promise;
  }
  UnsafeSetReservedSlot(stack, 1, 1);
  var list = UnsafeGetReservedSlot(stack, 0);
  UnsafeSetReservedSlot(stack, 0, undefined);
  return DisposeResourceListAsync(list, false, undefined);
}
