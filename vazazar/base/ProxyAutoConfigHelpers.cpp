// The standard PAC helper functions, compiled into every PAC global before the PAC script. They
// call the global's host function dnsResolve (isInNet, isResolvable); the date and time ranges
// read the clock through the script's own Date, local time unless the last argument is "GMT".
#include "vazazar/base/ProxyAutoConfig.h"

namespace halvane::net {

const char kPACHelperScript[] = R"PAC(
function dnsDomainIs(host, domain) {
  host = String(host);
  domain = String(domain);
  return host.length >= domain.length &&
         host.substring(host.length - domain.length) == domain;
}

function dnsDomainLevels(host) {
  return String(host).split('.').length - 1;
}

function isValidIpAddress(ipchars) {
  var matches = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ipchars));
  if (matches == null) {
    return false;
  }
  for (var i = 1; i <= 4; i++) {
    if (Number(matches[i]) > 255) {
      return false;
    }
  }
  return true;
}

function convert_addr(ipchars) {
  var bytes = String(ipchars).split('.');
  return ((Number(bytes[0]) << 24) | (Number(bytes[1]) << 16) |
          (Number(bytes[2]) << 8) | Number(bytes[3])) >>> 0;
}

function isInNet(ipaddr, pattern, maskstr) {
  if (!isValidIpAddress(pattern) || !isValidIpAddress(maskstr)) {
    return false;
  }
  if (!isValidIpAddress(ipaddr)) {
    ipaddr = dnsResolve(ipaddr);
    if (ipaddr == null || !isValidIpAddress(ipaddr)) {
      return false;
    }
  }
  var mask = convert_addr(maskstr);
  return ((convert_addr(ipaddr) & mask) >>> 0) == ((convert_addr(pattern) & mask) >>> 0);
}

function isPlainHostName(host) {
  return String(host).search(/[.:]/) == -1;
}

function isResolvable(host) {
  return dnsResolve(host) != null;
}

function localHostOrDomainIs(host, hostdom) {
  host = String(host);
  hostdom = String(hostdom);
  return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}

function shExpMatch(url, pattern) {
  var source = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&');
  source = source.replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + source + '$').test(String(url));
}

var wdays = {SUN: 0, MON: 1, TUE: 2, WED: 3, THU: 4, FRI: 5, SAT: 6};
var months = {JAN: 0, FEB: 1, MAR: 2, APR: 3, MAY: 4, JUN: 5,
              JUL: 6, AUG: 7, SEP: 8, OCT: 9, NOV: 10, DEC: 11};

function getDay(weekday) {
  return Object.prototype.hasOwnProperty.call(wdays, weekday) ? wdays[weekday] : -1;
}

function getMonth(name) {
  return Object.prototype.hasOwnProperty.call(months, name) ? months[name] : -1;
}

// Whether value lies in [low, high], wrapping round when low > high.
function pacInRange(low, value, high, wraps) {
  if (low <= high) {
    return low <= value && value <= high;
  }
  return wraps && (value >= low || value <= high);
}

function weekdayRange(wd1, wd2, gmt) {
  var argc = arguments.length;
  var useGMT = argc > 0 && arguments[argc - 1] == 'GMT';
  if (useGMT) {
    argc--;
  }
  var first = getDay(wd1);
  var last = argc > 1 ? getDay(wd2) : first;
  if (argc < 1 || first == -1 || last == -1) {
    return false;
  }
  var now = new Date();
  var today = useGMT ? now.getUTCDay() : now.getDay();
  return pacInRange(first, today, last, true);
}

// dateRange(day | month | year [, the same kind]) or two equal-shaped dates of day and month,
// month and year, or day, month and year; "GMT" last for universal time.
function dateRange() {
  var argc = arguments.length;
  var useGMT = argc > 0 && arguments[argc - 1] == 'GMT';
  if (useGMT) {
    argc--;
  }
  if (argc < 1 || argc > 6 || (argc > 2 && argc % 2 != 0)) {
    return false;
  }
  var kinds = '';
  var values = [];
  for (var i = 0; i < argc; i++) {
    var arg = arguments[i];
    var month = typeof arg == 'string' ? getMonth(arg) : -1;
    if (month != -1) {
      kinds += 'M';
      values.push(month);
      continue;
    }
    var number = Number(arg);
    if (typeof arg == 'string' || isNaN(number) || number < 1 || number != Math.floor(number)) {
      return false;
    }
    kinds += number > 31 ? 'Y' : 'D';
    values.push(number);
  }
  var half = argc == 1 ? 1 : argc / 2;
  var shape = kinds.substring(0, half);
  if (argc > 1 && kinds.substring(half) != shape) {
    return false;
  }
  if (shape != 'D' && shape != 'M' && shape != 'Y' && shape != 'DM' && shape != 'MY' &&
      shape != 'DMY') {
    return false;
  }
  var now = new Date();
  var today = {
    D: useGMT ? now.getUTCDate() : now.getDate(),
    M: useGMT ? now.getUTCMonth() : now.getMonth(),
    Y: useGMT ? now.getUTCFullYear() : now.getFullYear()
  };
  var weights = {Y: 10000, M: 100, D: 1};
  function key(offset) {
    var sum = 0;
    for (var k = 0; k < half; k++) {
      sum += weights[shape.charAt(k)] * values[offset + k];
    }
    return sum;
  }
  var current = 0;
  for (var k = 0; k < half; k++) {
    current += weights[shape.charAt(k)] * today[shape.charAt(k)];
  }
  var low = key(0);
  var high = argc == 1 ? low : key(half);
  return pacInRange(low, current, high, shape.indexOf('Y') == -1);
}

// timeRange(hour) for that hour; (hour1, hour2) from hour1 up to the start of hour2;
// (h1, m1, h2, m2) and (h1, m1, s1, h2, m2, s2) up to and including the end; "GMT" last for
// universal time. Ranges wrap round midnight.
function timeRange() {
  var argc = arguments.length;
  var useGMT = argc > 0 && arguments[argc - 1] == 'GMT';
  if (useGMT) {
    argc--;
  }
  var values = [];
  for (var i = 0; i < argc; i++) {
    var number = Number(arguments[i]);
    if (isNaN(number)) {
      return false;
    }
    values.push(number);
  }
  var now = new Date();
  var hour = useGMT ? now.getUTCHours() : now.getHours();
  var minute = useGMT ? now.getUTCMinutes() : now.getMinutes();
  var second = useGMT ? now.getUTCSeconds() : now.getSeconds();
  if (argc == 1) {
    return hour == values[0];
  }
  if (argc == 2) {
    if (values[0] <= values[1]) {
      return values[0] <= hour && hour < values[1];
    }
    return hour >= values[0] || hour < values[1];
  }
  if (argc == 4) {
    return pacInRange(values[0] * 60 + values[1], hour * 60 + minute,
                      values[2] * 60 + values[3], true);
  }
  if (argc == 6) {
    return pacInRange(values[0] * 3600 + values[1] * 60 + values[2],
                      hour * 3600 + minute * 60 + second,
                      values[3] * 3600 + values[4] * 60 + values[5], true);
  }
  return false;
}
)PAC";

}  // namespace halvane::net
