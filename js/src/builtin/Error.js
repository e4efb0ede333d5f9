// Error.prototype methods written in script.

// Error.prototype.toString ( )
function ErrorToString() {
  var obj = this;
  if (!IsObject(obj)) {
    ThrowTypeError(JSMSG_INCOMPATIBLE_PROTO, "Error", "toString", "value");
  }
  var name = obj.name;
  name = name === undefined ? "Error" : ToString(name);
  var msg = obj.message;
  msg = msg === undefined ? "" : ToString(msg);
  if (name === "") {
    return msg;
  }
  if (msg === "") {
    return name;
  }
  return name + ": " + msg;
}

// The error's text followed by a line break, for stacks printed after it.
function ErrorToStringWithTrailingNewline() {
  return callFunction(ErrorToString, this) + "\n";
}
