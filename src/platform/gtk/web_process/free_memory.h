#pragma once

// The program's extension of the engine's web content processes. It does one thing: when a
// page of the process goes away, the process hands the C heap's free memory back to the
// system. A page that shared the process with the Studio page (the intro) would otherwise
// leave what it freed in the allocator's keeping, counted against the program for the rest
// of the run.

namespace mw::gtk::web_process {

// The extension's file, in the program's web-process folder.
inline constexpr char kExtensionFile[] = "libmw-web-process.so";

}  // namespace mw::gtk::web_process
