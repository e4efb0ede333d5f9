// Visibility of what the support library exports; everything else in it stays private.
#ifndef HLVGLUE_HLVGLUEEXPORT_H_
#define HLVGLUE_HLVGLUEEXPORT_H_

#define HLVGLUE_API __attribute__((visibility("default")))

#endif  // HLVGLUE_HLVGLUEEXPORT_H_
