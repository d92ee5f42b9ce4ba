#pragma once

#include <functional>
#include <string>

namespace mw::platform {

// Anything that can be placed in a container: the web views here.
class View {
 public:
  virtual ~View() = default;

  // Animates the view's opacity to `alpha` over `seconds`; `done` runs once on the main
  // thread when the animation has finished.
  virtual void animateAlpha(double alpha, double seconds, std::function<void()> done) = 0;
};

// A line of news over the window's content, with one button: what the desktop's own
// applications show as an info bar.
struct Banner {
  std::string text;
  std::string button;
  std::function<void()> pressed;  // runs on the main thread, each time the button is pressed
};

// The window's content: a container whose subviews fill it and follow its size. Later
// subviews lie above earlier ones.
class ContainerView : public View {
 public:
  // Shows the banner along the top of the content, above every subview, in place of any
  // banner shown before; the content keeps its size and what it shows.
  virtual void showBanner(const Banner& banner) = 0;
  virtual void hideBanner() = 0;
  // Asks for a backing layer and paints it in the system window colour. Returns false when
  // the platform gives no layer, in which case nothing is painted.
  virtual bool paintLayerWithWindowBackground() = 0;
  virtual void addFillingSubview(View& view) = 0;
  virtual void removeSubview(View& view) = 0;
};

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Color&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void setTitle(const std::string& title) = 0;
  virtual void setTitlebarAppearsTransparent(bool transparent) = 0;
  virtual void setTitleHidden(bool hidden) = 0;
  virtual void setBackgroundColor(Color color) = 0;
  virtual void setMinSize(double width, double height) = 0;
  virtual void setContentView(ContainerView& container) = 0;
  virtual ContainerView* contentView() = 0;
  virtual void center() = 0;
  // Applies a frame saved under `name` by an earlier run, where the window system allows,
  // and saves the frame under it from now on whenever it changes.
  virtual void setFrameAutosaveName(const std::string& name) = 0;
  // Closing then only hides the window; it can be shown again.
  virtual void setReleasedWhenClosed(bool released) = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual bool isVisible() const = 0;
};

}  // namespace mw::platform
