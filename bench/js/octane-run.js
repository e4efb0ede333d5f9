// Runs the Octane suites loaded before this file and prints one "<name>: <result>" line per
// result and "Score: <score>" at the end; print is console.log where the host has no print.
if (typeof print === 'undefined') globalThis.print = console.log;
BenchmarkSuite.config.doWarmup = undefined;
BenchmarkSuite.config.doDeterministic = undefined;
BenchmarkSuite.RunSuites({
  NotifyResult: function (name, result) { print(name + ': ' + result); },
  NotifyError: function (name, error) { print(name + ': ERROR ' + error); },
  NotifyScore: function (score) { print('Score: ' + score); }
});
