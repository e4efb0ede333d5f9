// Async generators and the async-from-sync iterator.
//
// An async generator object is a generator object of its own class whose reserved slot 7 holds
// its record: the state (below) and the queue of requests, a list of {kind, value, promise,
// next} records linked oldest first. Requests are settled in order: a yield settles the oldest
// with {value, done: false}, the body's end with done true, a throw rejects it.
//
// States: 0 suspended at the start, 1 suspended at a yield, 2 executing (awaits included),
// 3 awaiting a return value after the body ended, 4 completed.
// Request kinds: 0 next, 1 return, 2 throw.

function AsyncGeneratorRecordOf(gen) {
  var record = UnsafeGetReservedSlot(gen, 7);
  if (record === undefined) {
    record = {state: 0, head: null, tail: null};
    UnsafeSetReservedSlot(gen, 7, record);
  }
  return record;
}

function AsyncGeneratorEnqueue(gen, kind, value) {
  var promise = NewBuiltinPromise();
  if (!IsObject(gen) || !IsAsyncGeneratorObject(gen)) {
    try {
      ThrowTypeError(JSMSG_NOT_AN_ASYNC_GENERATOR);
    } catch (e) {
      RejectPromise(promise, e);
    }
    return promise;
  }
  var record = AsyncGeneratorRecordOf(gen);
  var request = {kind: kind, value: value, promise: promise, next: null};
  if (record.tail === null) {
    record.head = request;
  } else {
    record.tail.next = request;
  }
  record.tail = request;
  if (record.state !== 2 && record.state !== 3) {
    AsyncGeneratorResumeNext(gen, record);
  }
  return promise;
}

function AsyncGenerator_next(value) {
  return AsyncGeneratorEnqueue(this, 0, value);
}

function AsyncGenerator_return(value) {
  return AsyncGeneratorEnqueue(this, 1, value);
}

function AsyncGenerator_throw(value) {
  return AsyncGeneratorEnqueue(this, 2, value);
}

// Takes the oldest request off the queue.
function AsyncGeneratorTakeRequest(record) {
  var request = record.head;
  record.head = request.next;
  if (record.head === null) {
    record.tail = null;
  }
  return request;
}

function AsyncGeneratorSettle(record, value, done) {
  var request = AsyncGeneratorTakeRequest(record);
  ResolvePromise(request.promise, {value: value, done: done});
}

function AsyncGeneratorRejectRequest(record, reason) {
  var request = AsyncGeneratorTakeRequest(record);
  RejectPromise(request.promise, reason);
}

// Serves the queue while the generator is not running: requests to a finished generator are
// answered at once (a return awaits its value first), the others resume the body.
function AsyncGeneratorResumeNext(gen, record) {
  while (true) {
    var state = record.state;
    if (state === 2 || state === 3 || record.head === null) {
      return;
    }
    var request = record.head;
    var kind = request.kind;
    if (kind !== 0) {
      if (state === 0) {
        record.state = state = 4;
      }
      if (state === 4) {
        if (kind === 1) {
          AsyncGeneratorAwaitReturn(gen, record, request.value);
          return;
        }
        AsyncGeneratorRejectRequest(record, request.value);
        continue;
      }
    } else if (state === 4) {
      AsyncGeneratorSettle(record, undefined, true);
      continue;
    }
    record.state = 2;
    if (kind === 1) {
      // A return at a yield awaits its value before the body's finally blocks run.
      AsyncGeneratorAwait(gen, record, request.value, 1);
    } else {
      AsyncGeneratorStep(gen, record, kind, request.value);
    }
    return;
  }
}

function AsyncGeneratorAwaitReturn(gen, record, value) {
  record.state = 3;
  var promise;
  try {
    promise = PromiseResolve(GetBuiltinPromise(), value);
  } catch (e) {
    record.state = 4;
    AsyncGeneratorRejectRequest(record, e);
    AsyncGeneratorResumeNext(gen, record);
    return;
  }
  PerformPromiseThen(promise, (v) => {
    record.state = 4;
    AsyncGeneratorSettle(record, v, true);
    AsyncGeneratorResumeNext(gen, record);
  }, (e) => {
    record.state = 4;
    AsyncGeneratorRejectRequest(record, e);
    AsyncGeneratorResumeNext(gen, record);
  }, undefined);
}

// Awaits value for the body, which then continues with aKind (0 next, 1 return) of the
// result, or with a throw of the rejection.
function AsyncGeneratorAwait(gen, record, value, kind) {
  var promise;
  try {
    promise = PromiseResolve(GetBuiltinPromise(), value);
  } catch (e) {
    AsyncGeneratorStep(gen, record, 2, e);
    return;
  }
  PerformPromiseThen(promise, (v) => AsyncGeneratorStep(gen, record, kind, v),
                     (e) => AsyncGeneratorStep(gen, record, 2, e), undefined);
}

// Runs the body with a completion until it awaits, yields, returns or throws.
function AsyncGeneratorStep(gen, record, kind, value) {
  var result;
  try {
    if (kind === 0) {
      result = resumeGenerator(gen, value, "next");
    } else if (kind === 2) {
      result = resumeGenerator(gen, value, "throw");
    } else {
      result = resumeGenerator(gen, value, "return");
    }
  } catch (e) {
    record.state = 4;
    AsyncGeneratorRejectRequest(record, e);
    AsyncGeneratorResumeNext(gen, record);
    return;
  }
  if (GeneratorIsClosed(gen)) {
    record.state = 4;
    AsyncGeneratorSettle(record, result, true);
    AsyncGeneratorResumeNext(gen, record);
    return;
  }
  if (GeneratorIsAfterAwait(gen)) {
    AsyncGeneratorAwait(gen, record, result, 0);
    return;
  }
  record.state = 1;
  AsyncGeneratorSettle(record, result, false);
  AsyncGeneratorResumeNext(gen, record);
}

// [Symbol.asyncIterator]() of %AsyncIteratorPrototype%.
function AsyncIteratorIdentity() {
  return this;
}

// [Symbol.asyncDispose]() of %AsyncIteratorPrototype%: the promise of calling return, settled
// with undefined.
function AsyncIteratorAsyncDispose() {
  var promise = NewBuiltinPromise();
  try {
    var method = GetMethod(this, "return");
    if (method === undefined) {
      ResolvePromise(promise, undefined);
      return promise;
    }
    var wrapper = PromiseResolve(GetBuiltinPromise(), callContentFunction(method, this));
    PerformPromiseThen(wrapper, () => undefined, undefined,
                       {promise: promise, resolve: (v) => ResolvePromise(promise, v),
                        reject: (e) => RejectPromise(promise, e)});
  } catch (e) {
    RejectPromise(promise, e);
  }
  return promise;
}

// ---- Async-from-sync iterators: slot 0 the sync iterator, slot 1 its next method ----

function AsyncFromSyncIteratorContinuation(result, promise, iterator, closeOnRejection) {
  var done = !!result.done;
  var value = result.value;
  var wrapper;
  try {
    wrapper = PromiseResolve(GetBuiltinPromise(), value);
  } catch (e) {
    if (!done && closeOnRejection) {
      AsyncFromSyncIteratorCloseAfterThrow(iterator);
    }
    throw e;
  }
  var onRejected = (e) => {
    if (!done && closeOnRejection) {
      AsyncFromSyncIteratorCloseAfterThrow(iterator);
    }
    throw e;
  };
  PerformPromiseThen(wrapper, (v) => ({value: v, done: done}), onRejected,
                     {promise: promise, resolve: (v) => ResolvePromise(promise, v),
                      reject: (e) => RejectPromise(promise, e)});
}

// Closes the sync iterator for a throw completion: what its return method does is dropped.
function AsyncFromSyncIteratorCloseAfterThrow(iterator) {
  try {
    var method = iterator.return;
    if (!IsNullOrUndefined(method)) {
      callContentFunction(method, iterator);
    }
  } catch (ignored) {
  }
}

function AsyncFromSyncIterator_next(...args) {
  // The value is passed on only when one was given.
  var value = args[0];
  var promise = NewBuiltinPromise();
  try {
    var iterator = UnsafeGetReservedSlot(this, 0);
    var next = UnsafeGetReservedSlot(this, 1);
    var result = args.length > 0 ? callContentFunction(next, iterator, value)
                                      : callContentFunction(next, iterator);
    if (!IsObject(result)) {
      ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "next");
    }
    AsyncFromSyncIteratorContinuation(result, promise, iterator, true);
  } catch (e) {
    RejectPromise(promise, e);
  }
  return promise;
}

function AsyncFromSyncIterator_return(...args) {
  var value = args[0];
  var promise = NewBuiltinPromise();
  try {
    var iterator = UnsafeGetReservedSlot(this, 0);
    var method = GetMethod(iterator, "return");
    if (method === undefined) {
      ResolvePromise(promise, {value: value, done: true});
      return promise;
    }
    var result = args.length > 0 ? callContentFunction(method, iterator, value)
                                      : callContentFunction(method, iterator);
    if (!IsObject(result)) {
      ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "return");
    }
    AsyncFromSyncIteratorContinuation(result, promise, iterator, false);
  } catch (e) {
    RejectPromise(promise, e);
  }
  return promise;
}

function AsyncFromSyncIterator_throw(...args) {
  var value = args[0];
  var promise = NewBuiltinPromise();
  try {
    var iterator = UnsafeGetReservedSlot(this, 0);
    var method = GetMethod(iterator, "throw");
    if (method === undefined) {
      // The delegation cannot go on: the sync iterator is closed and the protocol breach
      // reported.
      var closer = GetMethod(iterator, "return");
      if (closer !== undefined) {
        var closed = callContentFunction(closer, iterator);
        if (!IsObject(closed)) {
          ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "return");
        }
      }
      ThrowTypeError(JSMSG_ITERATOR_NO_THROW);
    }
    var result = args.length > 0 ? callContentFunction(method, iterator, value)
                                      : callContentFunction(method, iterator);
    if (!IsObject(result)) {
      ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "throw");
    }
    AsyncFromSyncIteratorContinuation(result, promise, iterator, true);
  } catch (e) {
    RejectPromise(promise, e);
  }
  return promise;
}
