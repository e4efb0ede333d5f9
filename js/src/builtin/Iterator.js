// Iterator helpers, Iterator.from and Iterator.concat.
//
// An iterator helper is an object of the class "Iterator Helper": reserved slot 0 holds its
// record, slot 1 its state. The record names the helper's kind and carries what the kind needs
// between two steps: the underlying iterator and its next method, the callback, the counter or
// the remaining limit, the inner iterator of flatMap and concat. Each call of next runs one step
// of the kind; a step either produces a value (left in record.value) or reports the end.
//
// States, as a generator's: 0 suspended at the start, 1 suspended after a value, 2 running,
// 3 completed. A running helper refuses next and return, so a callback cannot re-enter it.
// Kinds: 0 map, 1 filter, 2 take, 3 drop, 4 flatMap, 5 concat.

// GetIteratorDirect(obj): the iterator and its next method, read once.
function GetIteratorDirect(obj) {
  if (!IsObject(obj)) {
    ThrowTypeError(JSMSG_OBJECT_REQUIRED, typeof obj);
  }
  return {iterator: obj, nextMethod: obj.next, value: undefined};
}

// IteratorStepValue: false at the end, else true with the value left in record.value.
function IteratorStepValue(record) {
  var result = callContentFunction(record.nextMethod, record.iterator);
  if (!IsObject(result)) {
    ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "next");
  }
  if (result.done) {
    return false;
  }
  record.value = result.value;
  return true;
}

// IteratorStep: as above without reading the value.
function IteratorStepOnly(record) {
  var result = callContentFunction(record.nextMethod, record.iterator);
  if (!IsObject(result)) {
    ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "next");
  }
  return !result.done;
}

// IteratorClose for a normal or return completion: a failing return method is the error.
function IteratorCloseNormally(iterator) {
  var method = GetMethod(iterator, "return");
  if (method === undefined) {
    return;
  }
  var result = callContentFunction(method, iterator);
  if (!IsObject(result)) {
    ThrowTypeError(JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "return");
  }
}

// IteratorClose for a throw completion: the error being thrown wins over whatever closing does.
function IteratorCloseForThrow(iterator) {
  try {
    var method = iterator.return;
    if (!IsNullOrUndefined(method)) {
      callContentFunction(method, iterator);
    }
  } catch (ignored) {
  }
}

// The argument checks of the prototype methods close the receiver before they throw.
function ThisIteratorObject(obj) {
  if (!IsObject(obj)) {
    ThrowTypeError(JSMSG_OBJECT_REQUIRED, typeof obj);
  }
  return obj;
}

function RequireCallableClosing(obj, fn) {
  if (!IsCallable(fn)) {
    IteratorCloseForThrow(obj);
    ThrowTypeError(JSMSG_NOT_FUNCTION, typeof fn);
  }
}

// The integer limit of take and drop: NaN, negative limits and finite limits beyond the safe
// integers are range errors.
function IteratorLimitClosing(obj, limit) {
  var numLimit;
  try {
    numLimit = +limit;
  } catch (e) {
    IteratorCloseForThrow(obj);
    throw e;
  }
  if (numLimit !== numLimit) {
    IteratorCloseForThrow(obj);
    ThrowRangeError(JSMSG_NEGATIVE_LIMIT);
  }
  if (numLimit !== 1 / 0 && numLimit > 9007199254740991) {
    IteratorCloseForThrow(obj);
    ThrowRangeError(JSMSG_NEGATIVE_LIMIT);
  }
  var integerLimit = std_Math_trunc(numLimit);
  if (integerLimit < 0) {
    IteratorCloseForThrow(obj);
    ThrowRangeError(JSMSG_NEGATIVE_LIMIT);
  }
  return integerLimit;
}

function NewIteratorHelperOfKind(kind, record) {
  var helper = NewIteratorHelper();
  record.kind = kind;
  UnsafeSetReservedSlot(helper, 0, record);
  UnsafeSetReservedSlot(helper, 1, 0);
  return helper;
}

function IteratorHelperRecord(obj, fn, remaining) {
  var record = GetIteratorDirect(obj);
  return {iterator: record.iterator, nextMethod: record.nextMethod, value: undefined, kind: 0,
          fn: fn, counter: 0, remaining: remaining, inner: null, items: null};
}

// One step of the helper: true with record.value set, or false at the end.
function IteratorHelperStep(record) {
  var kind = record.kind;
  var mapped;
  if (kind === 0 || kind === 1) {
    while (true) {
      if (!IteratorStepValue(record)) {
        return false;
      }
      var value = record.value;
      var counter = record.counter;
      try {
        mapped = callContentFunction(record.fn, undefined, value, counter);
      } catch (e) {
        IteratorCloseForThrow(record.iterator);
        throw e;
      }
      record.counter = counter + 1;
      if (kind === 0) {
        record.value = mapped;
        return true;
      }
      if (mapped) {
        record.value = value;
        return true;
      }
    }
  }
  if (kind === 2) {
    var remaining = record.remaining;
    if (remaining === 0) {
      IteratorCloseNormally(record.iterator);
      return false;
    }
    if (remaining !== 1 / 0) {
      record.remaining = remaining - 1;
    }
    return IteratorStepValue(record);
  }
  if (kind === 3) {
    while (record.remaining > 0) {
      if (record.remaining !== 1 / 0) {
        record.remaining = record.remaining - 1;
      }
      if (!IteratorStepOnly(record)) {
        return false;
      }
    }
    return IteratorStepValue(record);
  }
  if (kind === 4) {
    while (true) {
      if (record.inner === null) {
        if (!IteratorStepValue(record)) {
          return false;
        }
        var counter = record.counter;
        try {
          mapped = callContentFunction(record.fn, undefined, record.value, counter);
          record.inner = GetIteratorFlattenable(mapped, false);
        } catch (e) {
          IteratorCloseForThrow(record.iterator);
          throw e;
        }
        record.counter = counter + 1;
      }
      var produced;
      try {
        produced = IteratorStepValue(record.inner);
      } catch (e) {
        record.inner = null;
        IteratorCloseForThrow(record.iterator);
        throw e;
      }
      if (produced) {
        record.value = record.inner.value;
        return true;
      }
      record.inner = null;
    }
  }
  // Concat: the items in order, each opened when the one before it is done.
  while (true) {
    if (record.inner === null) {
      var index = record.counter;
      if (index >= record.items.length) {
        return false;
      }
      var item = record.items[index];
      record.counter = index + 1;
      var iter = callContentFunction(item.method, item.iterable);
      if (!IsObject(iter)) {
        ThrowTypeError(JSMSG_GET_ITER_RETURNED_PRIMITIVE);
      }
      record.inner = GetIteratorDirect(iter);
    }
    if (IteratorStepValue(record.inner)) {
      record.value = record.inner.value;
      return true;
    }
    record.inner = null;
  }
}

// Closing a helper suspended after a value: the inner iterator first, then the outer one.
function IteratorHelperCloseAfterValue(record) {
  var kind = record.kind;
  if (kind === 5) {
    if (record.inner !== null) {
      IteratorCloseNormally(record.inner.iterator);
    }
    return;
  }
  if (kind === 4 && record.inner !== null) {
    var inner = record.inner;
    record.inner = null;
    try {
      IteratorCloseNormally(inner.iterator);
    } catch (e) {
      IteratorCloseForThrow(record.iterator);
      throw e;
    }
  }
  IteratorCloseNormally(record.iterator);
}

function ThisIteratorHelper(obj, method) {
  if (!IsObject(obj) || GuardToIteratorHelper(obj) === null) {
    ThrowTypeError(JSMSG_INCOMPATIBLE_METHOD, "Iterator Helper", method, typeof obj);
  }
  return obj;
}

function IteratorHelperNext() {
  var helper = ThisIteratorHelper(this, "next");
  var state = UnsafeGetInt32FromReservedSlot(helper, 1);
  if (state === 2) {
    ThrowTypeError(JSMSG_NESTING_GENERATOR);
  }
  if (state === 3) {
    return {value: undefined, done: true};
  }
  UnsafeSetReservedSlot(helper, 1, 2);
  var record = UnsafeGetReservedSlot(helper, 0);
  var produced;
  try {
    produced = IteratorHelperStep(record);
  } catch (e) {
    UnsafeSetReservedSlot(helper, 1, 3);
    throw e;
  }
  if (!produced) {
    UnsafeSetReservedSlot(helper, 1, 3);
    return {value: undefined, done: true};
  }
  UnsafeSetReservedSlot(helper, 1, 1);
  return {value: record.value, done: false};
}

function IteratorHelperReturn() {
  var helper = ThisIteratorHelper(this, "return");
  var state = UnsafeGetInt32FromReservedSlot(helper, 1);
  var record = UnsafeGetReservedSlot(helper, 0);
  if (state === 0) {
    // Nothing ran yet: the underlying iterator is closed (concat has opened none).
    UnsafeSetReservedSlot(helper, 1, 3);
    if (record.kind !== 5) {
      IteratorCloseNormally(record.iterator);
    }
    return {value: undefined, done: true};
  }
  if (state === 2) {
    ThrowTypeError(JSMSG_NESTING_GENERATOR);
  }
  if (state === 3) {
    return {value: undefined, done: true};
  }
  UnsafeSetReservedSlot(helper, 1, 2);
  try {
    IteratorHelperCloseAfterValue(record);
  } catch (e) {
    UnsafeSetReservedSlot(helper, 1, 3);
    throw e;
  }
  UnsafeSetReservedSlot(helper, 1, 3);
  return {value: undefined, done: true};
}

function IteratorMap(mapper) {
  var obj = ThisIteratorObject(this);
  RequireCallableClosing(obj, mapper);
  return NewIteratorHelperOfKind(0, IteratorHelperRecord(obj, mapper, 0));
}

function IteratorFilter(predicate) {
  var obj = ThisIteratorObject(this);
  RequireCallableClosing(obj, predicate);
  return NewIteratorHelperOfKind(1, IteratorHelperRecord(obj, predicate, 0));
}

function IteratorTake(limit) {
  var obj = ThisIteratorObject(this);
  var integerLimit = IteratorLimitClosing(obj, limit);
  return NewIteratorHelperOfKind(2, IteratorHelperRecord(obj, undefined, integerLimit));
}

function IteratorDrop(limit) {
  var obj = ThisIteratorObject(this);
  var integerLimit = IteratorLimitClosing(obj, limit);
  return NewIteratorHelperOfKind(3, IteratorHelperRecord(obj, undefined, integerLimit));
}

function IteratorFlatMap(mapper) {
  var obj = ThisIteratorObject(this);
  RequireCallableClosing(obj, mapper);
  return NewIteratorHelperOfKind(4, IteratorHelperRecord(obj, mapper, 0));
}

// GetIteratorFlattenable(obj, primitiveHandling): strings iterate only when allowed.
function GetIteratorFlattenable(obj, iterateStrings) {
  if (!IsObject(obj)) {
    if (!iterateStrings || typeof obj !== "string") {
      ThrowTypeError(JSMSG_NOT_ITERABLE, typeof obj);
    }
  }
  var method = GetMethod(obj, SymbolIterator());
  var iterator;
  if (method === undefined) {
    iterator = obj;
  } else {
    iterator = callContentFunction(method, obj);
  }
  if (!IsObject(iterator)) {
    ThrowTypeError(JSMSG_GET_ITER_RETURNED_PRIMITIVE);
  }
  return GetIteratorDirect(iterator);
}

function IteratorReduce(reducer /*, initialValue */) {
  var obj = ThisIteratorObject(this);
  RequireCallableClosing(obj, reducer);
  var record = GetIteratorDirect(obj);
  var accumulator;
  var counter;
  if (arguments.length < 2) {
    if (!IteratorStepValue(record)) {
      ThrowTypeError(JSMSG_EMPTY_ITERATOR_REDUCE);
    }
    accumulator = record.value;
    counter = 1;
  } else {
    accumulator = arguments[1];
    counter = 0;
  }
  while (IteratorStepValue(record)) {
    try {
      accumulator = callContentFunction(reducer, undefined, accumulator, record.value, counter);
    } catch (e) {
      IteratorCloseForThrow(obj);
      throw e;
    }
    counter++;
  }
  return accumulator;
}

function IteratorToArray() {
  var obj = ThisIteratorObject(this);
  var record = GetIteratorDirect(obj);
  var items = [];
  var index = 0;
  while (IteratorStepValue(record)) {
    DefineDataProperty(items, index++, record.value);
  }
  return items;
}

function IteratorForEach(fn) {
  var obj = ThisIteratorObject(this);
  RequireCallableClosing(obj, fn);
  var record = GetIteratorDirect(obj);
  var counter = 0;
  while (IteratorStepValue(record)) {
    try {
      callContentFunction(fn, undefined, record.value, counter);
    } catch (e) {
      IteratorCloseForThrow(obj);
      throw e;
    }
    counter++;
  }
  return undefined;
}

// Some, every and find share one loop: the first value whose predicate result is `stopOn`
// ends the walk and closes the iterator; the record holding that value is the answer, null when
// the iterator ended first.
function IteratorSearch(obj, predicate, stopOn) {
  RequireCallableClosing(obj, predicate);
  var record = GetIteratorDirect(obj);
  var counter = 0;
  while (IteratorStepValue(record)) {
    var value = record.value;
    var result;
    try {
      result = callContentFunction(predicate, undefined, value, counter);
    } catch (e) {
      IteratorCloseForThrow(obj);
      throw e;
    }
    if (!!result === stopOn) {
      IteratorCloseNormally(obj);
      record.value = value;
      return record;
    }
    counter++;
  }
  return null;
}

function IteratorSome(predicate) {
  return IteratorSearch(ThisIteratorObject(this), predicate, true) !== null;
}

function IteratorEvery(predicate) {
  return IteratorSearch(ThisIteratorObject(this), predicate, false) === null;
}

function IteratorFind(predicate) {
  var found = IteratorSearch(ThisIteratorObject(this), predicate, true);
  return found === null ? undefined : found.value;
}

// Iterator.prototype[Symbol.dispose]: calls return when there is one.
function IteratorDispose() {
  var method = GetMethod(this, "return");
  if (method !== undefined) {
    callContentFunction(method, this);
  }
  return undefined;
}

// Iterator.from: an iterator that inherits from Iterator.prototype is returned as it is,
// any other is wrapped so that it does.
function IteratorFrom(obj) {
  var record = GetIteratorFlattenable(obj, true);
  var iterator = record.iterator;
  if (callFunction(std_Object_isPrototypeOf, GetBuiltinPrototype("Iterator"), iterator)) {
    return iterator;
  }
  var wrapper = NewWrapForValidIterator();
  UnsafeSetReservedSlot(wrapper, 0, iterator);
  UnsafeSetReservedSlot(wrapper, 1, record.nextMethod);
  return wrapper;
}

function ThisWrapForValidIterator(obj, method) {
  if (!IsObject(obj) || GuardToWrapForValidIterator(obj) === null) {
    ThrowTypeError(JSMSG_INCOMPATIBLE_METHOD, "Iterator", method, typeof obj);
  }
  return obj;
}

function WrapForValidIteratorNext() {
  var wrapper = ThisWrapForValidIterator(this, "next");
  return callContentFunction(UnsafeGetReservedSlot(wrapper, 1), UnsafeGetReservedSlot(wrapper, 0));
}

function WrapForValidIteratorReturn() {
  var wrapper = ThisWrapForValidIterator(this, "return");
  var iterator = UnsafeGetReservedSlot(wrapper, 0);
  var method = GetMethod(iterator, "return");
  if (method === undefined) {
    return {value: undefined, done: true};
  }
  return callContentFunction(method, iterator);
}

// Iterator.concat(...items): every item is checked and its iterator method read before any
// is opened.
function IteratorConcat(...items) {
  var list = [];
  for (var i = 0; i < items.length; i++) {
    var item = items[i];
    if (!IsObject(item)) {
      ThrowTypeError(JSMSG_NOT_ITERABLE, typeof item);
    }
    var method = GetMethod(item, SymbolIterator());
    if (method === undefined) {
      ThrowTypeError(JSMSG_NOT_ITERABLE, typeof item);
    }
    DefineDataProperty(list, i, {method: method, iterable: item});
  }
  var helper = NewIteratorHelper();
  var record = {iterator: undefined, nextMethod: undefined, value: undefined, kind: 5,
                fn: undefined, counter: 0, remaining: 0, inner: null, items: list};
  UnsafeSetReservedSlot(helper, 0, record);
  UnsafeSetReservedSlot(helper, 1, 0);
  return helper;
}
