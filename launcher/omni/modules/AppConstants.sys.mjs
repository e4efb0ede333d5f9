// The application's build-time constants.
export var AppConstants = Object.freeze({
  APP_NAME: "orlest",
  APP_DISPLAY_NAME: "Quillfin",
  platform: "win",
});
