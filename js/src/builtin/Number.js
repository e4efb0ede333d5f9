// Number's static methods and the global isNaN and isFinite, written in script.

// Number.isFinite ( number )
function Number_isFinite(num) {
  if (typeof num !== "number") {
    return false;
  }
  return num - num === 0;
}

// Number.isNaN ( number )
function Number_isNaN(num) {
  if (typeof num !== "number") {
    return false;
  }
  return num !== num;
}

// Number.isInteger ( number )
function Number_isInteger(number) {
  if (typeof number !== "number") {
    return false;
  }
  var integer = std_Math_trunc(number);
  // NaN and the infinities fail the first test.
  return integer - integer === 0 && integer === number;
}

// Number.isSafeInteger ( number )
function Number_isSafeInteger(number) {
  if (typeof number !== "number") {
    return false;
  }
  var integer = std_Math_trunc(number);
  if (integer !== number) {
    return false;
  }
  // 2^53 - 1
  return std_Math_abs(integer) <= 9007199254740991;
}

// isNaN ( number )
function Global_isNaN(number) {
  var num = +number;
  return num !== num;
}

// isFinite ( number )
function Global_isFinite(number) {
  var num = +number;
  return num - num === 0;
}
