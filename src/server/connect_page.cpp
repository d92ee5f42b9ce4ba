// The page that asks the user for the Studio machine when discovery found none.

#include <string_view>

#include "server/suite_server.h"

namespace mw::SuiteServer {

namespace {

constexpr std::string_view kThisComputer = "this computer";
constexpr std::string_view kListSeparator = ", ";
constexpr std::string_view kExplanationStart =
    "Couldn't find the Marlwick computer automatically (tried ";
constexpr std::string_view kExplanationEnd =
    "). Make sure it's awake, then enter its name or address. On the same Wi-Fi that's its name "
    "ending in .local; anywhere else, its Tailscale address.";

// What discovery tried, in its order, naming this machine as the user knows it rather than
// by its loopback address.
std::string triedList(const std::optional<std::string>& stored,
                      const std::vector<std::string>& builtIns) {
  std::string list(kThisComputer);
  const auto add = [&](const std::string& host) {
    list += kListSeparator;
    list += host;
  };
  if (stored) add(*stored);
  for (const auto& host : builtIns) add(host);
  return list;
}

}  // namespace

pages::Page askPage(const platform::Environment& environment, const platform::Bundle& bundle,
                    const std::string& app, const std::optional<std::string>& error,
                    const std::optional<Typed>& typed) {
  const auto stored = saved(environment);
  pages::ConnectForm form;
  form.app = app;
  form.channel = serverChannel;
  if (error) {
    form.explanation = *error;
  } else {
    form.explanation = std::string(kExplanationStart);
    form.explanation += triedList(stored, builtIn(bundle));
    form.explanation += kExplanationEnd;
  }
  // What the user typed stays in the field, with the reason it did not lead anywhere; with
  // nothing typed the field starts from the remembered host.
  form.field = typed ? typed->text : stored.value_or("");
  if (typed) form.note = typed->note;
  return pages::connect(form);
}

}  // namespace mw::SuiteServer
