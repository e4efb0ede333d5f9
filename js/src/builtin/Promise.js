// Promises. A promise object's reserved slots: 0 its state (0 pending, 1 fulfilled,
// 2 rejected), 1 its result (while pending: the array of its reactions), 2 whether a handler
// was ever added. A reaction is a record of the derived capability (undefined for the
// engine's own awaits) and the two handlers; a capability is a record of the promise and its
// resolve and reject functions.

function PromiseConstructorBody(promise, executor) {
  UnsafeSetReservedSlot(promise, 1, []);
  var resolvers = CreateResolvingFunctions(promise);
  try {
    callContentFunction(executor, undefined, resolvers.resolve, resolvers.reject);
  } catch (e) {
    callContentFunction(resolvers.reject, undefined, e);
  }
}

function NewBuiltinPromise() {
  var promise = NewPendingPromise();
  UnsafeSetReservedSlot(promise, 1, []);
  return promise;
}

// The resolve and reject functions of a promise: whichever is called first settles it, the
// other then does nothing.
function CreateResolvingFunctions(promise) {
  var alreadyResolved = false;
  var resolve = (0, (resolution) => {
    if (alreadyResolved) {
      return undefined;
    }
    alreadyResolved = true;
    ResolvePromise(promise, resolution);
    return undefined;
  });
  var reject = (0, (reason) => {
    if (alreadyResolved) {
      return undefined;
    }
    alreadyResolved = true;
    RejectPromise(promise, reason);
    return undefined;
  });
  return {resolve: resolve, reject: reject};
}

function ResolvePromise(promise, resolution) {
  if (resolution === promise) {
    try {
      ThrowTypeError(JSMSG_CANNOT_RESOLVE_PROMISE_WITH_ITSELF);
    } catch (e) {
      RejectPromise(promise, e);
    }
    return;
  }
  if (!IsObject(resolution)) {
    FulfillPromise(promise, resolution);
    return;
  }
  var then;
  try {
    then = resolution.then;
  } catch (e) {
    RejectPromise(promise, e);
    return;
  }
  if (!IsCallable(then)) {
    FulfillPromise(promise, resolution);
    return;
  }
  EnqueuePromiseJob(() => PromiseResolveThenableJob(promise, resolution, then));
}

function PromiseResolveThenableJob(promise, thenable, then) {
  var resolvers = CreateResolvingFunctions(promise);
  try {
    callContentFunction(then, thenable, resolvers.resolve, resolvers.reject);
  } catch (e) {
    callContentFunction(resolvers.reject, undefined, e);
  }
}

function SettlePromise(promise, state, value) {
  var reactions = UnsafeGetReservedSlot(promise, 1);
  UnsafeSetReservedSlot(promise, 0, state);
  UnsafeSetReservedSlot(promise, 1, value);
  for (var i = 0; i < reactions.length; i++) {
    EnqueueReactionJob(reactions[i], state, value);
  }
}

function FulfillPromise(promise, value) {
  SettlePromise(promise, 1, value);
}

function RejectPromise(promise, reason) {
  if (!UnsafeGetReservedSlot(promise, 2)) {
    TrackPromiseRejection(promise, false);
  }
  SettlePromise(promise, 2, reason);
}

function EnqueueReactionJob(reaction, state, argument) {
  EnqueuePromiseJob(() => PromiseReactionJob(reaction, state, argument));
}

function PromiseReactionJob(reaction, state, argument) {
  var handler = state === 1 ? reaction.onFulfilled : reaction.onRejected;
  var capability = reaction.capability;
  var result;
  if (handler === undefined) {
    if (capability === undefined) {
      return;
    }
    callContentFunction(state === 1 ? capability.resolve : capability.reject, undefined, argument);
    return;
  }
  if (capability === undefined) {
    // The engine's own reactions: nothing derives from them, so what they throw goes to the
    // job queue's reporter.
    callContentFunction(handler, undefined, argument);
    return;
  }
  try {
    result = callContentFunction(handler, undefined, argument);
  } catch (e) {
    callContentFunction(capability.reject, undefined, e);
    return;
  }
  callContentFunction(capability.resolve, undefined, result);
}

function PerformPromiseThen(promise, onFulfilled, onRejected, capability) {
  var reaction = {
    capability: capability,
    onFulfilled: IsCallable(onFulfilled) ? onFulfilled : undefined,
    onRejected: IsCallable(onRejected) ? onRejected : undefined,
  };
  var state = UnsafeGetInt32FromReservedSlot(promise, 0);
  if (state === 0) {
    var reactions = UnsafeGetReservedSlot(promise, 1);
    DefineDataProperty(reactions, reactions.length, reaction);
  } else {
    if (state === 2 && !UnsafeGetReservedSlot(promise, 2)) {
      TrackPromiseRejection(promise, true);
    }
    EnqueueReactionJob(reaction, state, UnsafeGetReservedSlot(promise, 1));
  }
  UnsafeSetReservedSlot(promise, 2, true);
}

// NewPromiseCapability(C).
function NewPromiseCapability(C) {
  if (C === GetBuiltinPromise()) {
    var promise = NewBuiltinPromise();
    var resolvers = CreateResolvingFunctions(promise);
    return {promise: promise, resolve: resolvers.resolve, reject: resolvers.reject};
  }
  if (!IsConstructor(C)) {
    ThrowTypeError(JSMSG_NOT_CONSTRUCTOR, typeof C);
  }
  var resolve = undefined;
  var reject = undefined;
  var executor = (0, (res, rej) => {
    if (resolve !== undefined || reject !== undefined) {
      ThrowTypeError(JSMSG_PROMISE_CAPABILITY_HAS_SOMETHING_ALREADY);
    }
    resolve = res;
    reject = rej;
  });
  var created = constructContentFunction(C, C, executor);
  if (!IsCallable(resolve)) {
    ThrowTypeError(JSMSG_PROMISE_RESOLVE_FUNCTION_NOT_CALLABLE);
  }
  if (!IsCallable(reject)) {
    ThrowTypeError(JSMSG_PROMISE_REJECT_FUNCTION_NOT_CALLABLE);
  }
  return {promise: created, resolve: resolve, reject: reject};
}

function PromiseSpeciesConstructor(promise) {
  var defaultConstructor = GetBuiltinPromise();
  var C = promise.constructor;
  if (C === undefined) {
    return defaultConstructor;
  }
  if (!IsObject(C)) {
    ThrowTypeError(JSMSG_OBJECT_REQUIRED, "constructor");
  }
  var S = C[SymbolSpecies()];
  if (IsNullOrUndefined(S)) {
    return defaultConstructor;
  }
  if (IsConstructor(S)) {
    return S;
  }
  ThrowTypeError(JSMSG_NOT_CONSTRUCTOR, typeof S);
}

function Promise_then(onFulfilled, onRejected) {
  var promise = this;
  if (!IsPromise(promise)) {
    ThrowTypeError(JSMSG_INCOMPATIBLE_PROTO, "Promise", "then", typeof promise);
  }
  var C = PromiseSpeciesConstructor(promise);
  var capability = NewPromiseCapability(C);
  PerformPromiseThen(promise, onFulfilled, onRejected, capability);
  return capability.promise;
}

// Invoke(promise, "then", onFulfilled, onRejected).
function InvokeThen(promise, onFulfilled, onRejected) {
  var then = promise.then;
  return callContentFunction(then, promise, onFulfilled, onRejected);
}

// The then call of finally's reactions passes exactly one argument, as script can observe.
function InvokeThenWithOneArgument(promise, onFulfilled) {
  var then = promise.then;
  return callContentFunction(then, promise, onFulfilled);
}

function Promise_catch(onRejected) {
  return InvokeThen(this, undefined, onRejected);
}

function Promise_finally(onFinally) {
  var promise = this;
  if (!IsObject(promise)) {
    ThrowTypeError(JSMSG_OBJECT_REQUIRED, "Promise.prototype.finally");
  }
  var C = PromiseSpeciesConstructor(promise);
  var thenFinally, catchFinally;
  if (!IsCallable(onFinally)) {
    thenFinally = onFinally;
    catchFinally = onFinally;
  } else {
    thenFinally = (0, (value) => {
      var result = callContentFunction(onFinally, undefined);
      var p = PromiseResolve(C, result);
      return InvokeThenWithOneArgument(p, (0, () => value));
    });
    catchFinally = (0, (reason) => {
      var result = callContentFunction(onFinally, undefined);
      var p = PromiseResolve(C, result);
      return InvokeThenWithOneArgument(p, (0, () => {
        throw reason;
      }));
    });
  }
  return InvokeThen(promise, thenFinally, catchFinally);
}

// PromiseResolve(C, x).
function PromiseResolve(C, x) {
  if (IsPromise(x)) {
    var xConstructor = x.constructor;
    if (xConstructor === C) {
      return x;
    }
  }
  var capability = NewPromiseCapability(C);
  callContentFunction(capability.resolve, undefined, x);
  return capability.promise;
}

function Promise_resolve(x) {
  var C = this;
  if (!IsObject(C)) {
    ThrowTypeError(JSMSG_OBJECT_REQUIRED, "Promise.resolve");
  }
  return PromiseResolve(C, x);
}

function Promise_reject(r) {
  var capability = NewPromiseCapability(this);
  callContentFunction(capability.reject, undefined, r);
  return capability.promise;
}

function Promise_withResolvers() {
  var capability = NewPromiseCapability(this);
  return {promise: capability.promise, resolve: capability.resolve, reject: capability.reject};
}

function Promise_try(callbackfn) {
  var C = this;
  if (!IsObject(C)) {
    ThrowTypeError(JSMSG_OBJECT_REQUIRED, "Promise.try");
  }
  var capability = NewPromiseCapability(C);
  var args = [];
  for (var i = 1; i < arguments.length; i++) {
    DefineDataProperty(args, i - 1, arguments[i]);
  }
  var status;
  try {
    status = callFunction(std_Function_apply, callbackfn, undefined, args);
  } catch (e) {
    callContentFunction(capability.reject, undefined, e);
    return capability.promise;
  }
  callContentFunction(capability.resolve, undefined, status);
  return capability.promise;
}

// The part of every combinator around its loop: the capability, the lookup of C.resolve
// (once, before iterating), the iterator, and the rejection of the result on an abrupt
// completion (closing the iterator unless the iteration itself failed).
function PromiseCombinator(C, iterable, step, finish) {
  var capability = NewPromiseCapability(C);
  var promiseResolve;
  try {
    promiseResolve = C.resolve;
    if (!IsCallable(promiseResolve)) {
      ThrowTypeError(JSMSG_NOT_FUNCTION, "resolve");
    }
  } catch (e) {
    callContentFunction(capability.reject, undefined, e);
    return capability.promise;
  }
  var iterator, nextMethod;
  try {
    var method = iterable[SymbolIterator()];
    if (!IsCallable(method)) {
      ThrowTypeError(JSMSG_NOT_ITERABLE, typeof iterable);
    }
    iterator = callContentFunction(method, iterable);
    if (!IsObject(iterator)) {
      ThrowTypeError(JSMSG_NOT_ITERABLE, typeof iterable);
    }
    nextMethod = iterator.next;
  } catch (e) {
    callContentFunction(capability.reject, undefined, e);
    return capability.promise;
  }
  var state = {remaining: 1, values: [], index: 0};
  var done = false;
  try {
    while (true) {
      var result;
      try {
        result = callContentFunction(nextMethod, iterator);
      } catch (e) {
        done = true;
        throw e;
      }
      if (!IsObject(result)) {
        done = true;
        ThrowTypeError(JSMSG_OBJECT_REQUIRED, "iterator result");
      }
      var resultDone;
      try {
        resultDone = result.done;
      } catch (e) {
        done = true;
        throw e;
      }
      if (resultDone) {
        done = true;
        break;
      }
      var nextValue;
      try {
        nextValue = result.value;
      } catch (e) {
        done = true;
        throw e;
      }
      var nextPromise = callContentFunction(promiseResolve, C, nextValue);
      step(state, nextPromise, capability);
      state.index++;
    }
    finish(state, capability);
  } catch (e) {
    if (!done) {
      try {
        var ret = iterator.return;
        if (!IsNullOrUndefined(ret)) {
          callContentFunction(ret, iterator);
        }
      } catch (ignored) {
      }
    }
    callContentFunction(capability.reject, undefined, e);
  }
  return capability.promise;
}

// The element function of all, allSettled and any: called at most once, it stores its value
// at its index and settles the result when it is the last one.
function CombinatorElement(state, index, capability, wrap, settleWith) {
  var alreadyCalled = false;
  return (0, (x) => {
    if (alreadyCalled) {
      return undefined;
    }
    alreadyCalled = true;
    DefineDataProperty(state.values, index, wrap(x));
    if (--state.remaining === 0) {
      settleWith(state.values, capability);
    }
    return undefined;
  });
}

function ResolveWithValues(values, capability) {
  callContentFunction(capability.resolve, undefined, values);
}

function RejectWithAggregate(values, capability) {
  callContentFunction(capability.reject, undefined, NewAggregateError(values));
}

function Identity(x) {
  return x;
}

function Promise_all(iterable) {
  return PromiseCombinator(this, iterable, (state, nextPromise, capability) => {
    DefineDataProperty(state.values, state.index, undefined);
    state.remaining++;
    var onFulfilled = CombinatorElement(state, state.index, capability, Identity, ResolveWithValues);
    InvokeThen(nextPromise, onFulfilled, capability.reject);
  }, (state, capability) => {
    if (--state.remaining === 0) {
      ResolveWithValues(state.values, capability);
    }
  });
}

function Promise_allSettled(iterable) {
  return PromiseCombinator(this, iterable, (state, nextPromise, capability) => {
    DefineDataProperty(state.values, state.index, undefined);
    state.remaining++;
    var called = {value: false};
    var onFulfilled = CombinatorElement(state, state.index, capability, (x) => {
      return {status: "fulfilled", value: x};
    }, ResolveWithValues);
    var onRejected = CombinatorElement(state, state.index, capability, (x) => {
      return {status: "rejected", reason: x};
    }, ResolveWithValues);
    // One call between the two element functions settles the slot.
    var fulfilled = (0, (x) => {
      if (called.value) {
        return undefined;
      }
      called.value = true;
      return onFulfilled(x);
    });
    var rejected = (0, (x) => {
      if (called.value) {
        return undefined;
      }
      called.value = true;
      return onRejected(x);
    });
    InvokeThen(nextPromise, fulfilled, rejected);
  }, (state, capability) => {
    if (--state.remaining === 0) {
      ResolveWithValues(state.values, capability);
    }
  });
}

function Promise_any(iterable) {
  return PromiseCombinator(this, iterable, (state, nextPromise, capability) => {
    DefineDataProperty(state.values, state.index, undefined);
    state.remaining++;
    var onRejected = CombinatorElement(state, state.index, capability, Identity,
                                       RejectWithAggregate);
    InvokeThen(nextPromise, capability.resolve, onRejected);
  }, (state, capability) => {
    if (--state.remaining === 0) {
      RejectWithAggregate(state.values, capability);
    }
  });
}

function Promise_race(iterable) {
  return PromiseCombinator(this, iterable, (state, nextPromise, capability) => {
    InvokeThen(nextPromise, capability.resolve, capability.reject);
  }, (state, capability) => {});
}

// Await in an async function: the generator resumes from a promise job with the value, or
// with the reason thrown.
function AsyncFunctionAwait(gen, value) {
  var promise = PromiseResolve(GetBuiltinPromise(), value);
  PerformPromiseThen(promise, (v) => resumeGenerator(gen, v, "next"),
                     (e) => resumeGenerator(gen, e, "throw"), undefined);
}
