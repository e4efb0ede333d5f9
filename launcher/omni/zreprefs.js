// The engine's default preferences.
pref("toolkit.startup.max_resumed_crashes", 3);
