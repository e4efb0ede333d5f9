// Object and Object.prototype methods written in script.

// Object.prototype.valueOf ( )
function Object_valueOf() {
  return ToObject(this);
}

// Object.prototype.hasOwnProperty ( V )
function Object_hasOwnProperty(V) {
  var P = ToPropertyKey(V);
  var O = ToObject(this);
  return hasOwn(P, O);
}

// Object.prototype.toLocaleString ( [ reserved1 [ , reserved2 ] ] )
function Object_toLocaleString() {
  var O = this;
  return callContentFunction(O.toString, O);
}

// Object.hasOwn ( O, P )
function ObjectHasOwn(O, P) {
  var obj = ToObject(O);
  return hasOwn(ToPropertyKey(P), obj);
}

// Object.getPrototypeOf ( O )
function ObjectGetPrototypeOf(obj) {
  return std_Reflect_getPrototypeOf(ToObject(obj));
}

// Object.isExtensible ( O )
function ObjectIsExtensible(obj) {
  return IsObject(obj) && std_Reflect_isExtensible(obj);
}
