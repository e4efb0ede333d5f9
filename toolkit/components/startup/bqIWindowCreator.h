// The window creator the window watcher asks for new chrome windows, and the least of the widget
// layer's window interfaces it needs: a top-level window that can open another (bqIAppWindow),
// the browser chrome a window hands out through its interface requestor, and the opener's
// information. The widget layer fills these in; nothing implements them here yet.
#ifndef TOOLKIT_COMPONENTS_STARTUP_BQIWINDOWCREATOR_H_
#define TOOLKIT_COMPONENTS_STARTUP_BQIWINDOWCREATOR_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIOpenWindowInfo : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7c4e2b91, 0x3f0a, 0x4d6e, {0x9b, 0x15, 0xa8, 0x2c, 0x47, 0xe0, 0x63, 0xd1}})

 protected:
  ~bqIOpenWindowInfo() = default;
};

class bqIWebBrowserChrome : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe8a13f06, 0x52b7, 0x4c09, {0x86, 0x3d, 0x1f, 0x94, 0xb2, 0x70, 0xce, 0x5a}})

 protected:
  ~bqIWebBrowserChrome() = default;
};

class bqIAppWindow : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2b6f94d3, 0xc81e, 0x47a0, {0xb4, 0x52, 0x6d, 0x0e, 0x39, 0xf7, 0x18, 0xac}})
  virtual bqresult CreateNewWindow(uint32_t aChromeFlags, bqIOpenWindowInfo* aOpenWindowInfo,
                                   bqIAppWindow** aResult) = 0;

 protected:
  ~bqIAppWindow() = default;
};

class bqIWindowCreator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x30465632, 0xa777, 0x44cc, {0x90, 0xf9, 0x81, 0x45, 0x47, 0x5e, 0xf9, 0x99}})
  // Chrome flags the creator reads: opening as chrome, and the two remote-type bits.
  static constexpr uint32_t CHROME_OPENAS_CHROME = 1u << 29;
  static constexpr uint32_t CHROME_REMOTE_TYPE_MASK = 3u << 20;

  virtual bqresult CreateChromeWindow(bqIWebBrowserChrome* aParent, uint32_t aChromeFlags,
                                      bqIOpenWindowInfo* aOpenWindowInfo, bool* aCancel,
                                      bqIWebBrowserChrome** aResult) = 0;

 protected:
  ~bqIWindowCreator() = default;
};

#endif  // TOOLKIT_COMPONENTS_STARTUP_BQIWINDOWCREATOR_H_
