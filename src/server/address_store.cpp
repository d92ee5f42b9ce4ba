// Where SuiteServer keeps the one server host it remembers, the built-in host list, and the
// normalisation of a typed host.

#include <algorithm>
#include <string_view>

#include <unicode/uidna.h>

#include "common/files.h"
#include "common/text.h"
#include "server/suite_server.h"

namespace mw::SuiteServer {

namespace {

// The folder is shared with the suite-session file, which the suite's other applications
// also read, so its place under the home folder is fixed.
constexpr const char* kFolder = "Library/Application Support/Marlwick";
constexpr const char* kFileName = "server-host";
// A host name has at most 253 bytes; with some white space around it a hand-edited file
// still fits easily. A file larger than this is damage, not a host.
constexpr std::size_t kMaxFileBytes = 1024;

constexpr const char* kHostsKey = "MWHosts";

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The whole text matches ^[a-z0-9.\-]+$.
bool looksLikeHost(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isHostCharacter(c)) return false;
  }
  return true;
}

// A control character (C0, DEL or C1) has no place in a host: a file that holds one is
// damaged, and its text must not reach a page or a request.
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F, encoded in UTF-8 as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// A name with letters beyond ASCII ("bücher.example") in the ASCII form that DNS carries
// ("xn--bcher-kva.example"), by the internationalised-domain-name rules; nothing when it is
// not a valid name under them. Plain ASCII text is returned as it is.
std::optional<std::string> asciiName(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  // Opened once: a UIDNA object may be used from several threads once it exists.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (!idna || U_FAILURE(status)) return std::nullopt;
  char out[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()),
                                                out, sizeof out, &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || length < 0 ||
      length >= static_cast<int32_t>(sizeof out))
    return std::nullopt;
  return std::string(out, static_cast<std::size_t>(length));
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::filesystem::path file(const platform::Environment& environment) {
  return environment.homeDirectory() / kFolder / kFileName;
}

std::optional<std::string> saved(const platform::Environment& environment) {
  // A server planted in a folder another user can change is not this user's choice.
  const auto path = file(environment);
  if (!files::trustedFolder(path.parent_path(), environment.homeDirectory())) return std::nullopt;
  const auto content = files::readSmall(path, kMaxFileBytes);
  if (!content || !text::isValidUtf8(*content)) return std::nullopt;
  std::string host = text::trimWhitespaceAndNewlines(*content);
  if (host.empty() || hasControlCharacter(host)) return std::nullopt;
  return host;
}

void save(const platform::Environment& environment, const std::optional<std::string>& host) {
  const auto path = file(environment);
  // The folder also holds the suite's login: made private, whichever file comes first, and
  // used only while nobody else can change it.
  files::createDirectories(path.parent_path(), 0700);
  if (!files::trustedFolder(path.parent_path(), environment.homeDirectory())) return;
  if (!host) {
    files::remove(path);
    return;
  }
  // Not a secret: created with the default mode, so the user's umask decides who may read it.
  files::writeAtomically(path, *host);
}

std::vector<std::string> builtIn(const platform::Bundle& bundle) {
  std::vector<std::string> hosts;
  const auto value = bundle.infoValue(kHostsKey);
  if (!value || value->kind != platform::InfoValue::Kind::String) return hosts;

  std::string_view rest = value->text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string piece = text::trimHorizontalWhitespace(rest.substr(0, comma));
    if (!piece.empty()) hosts.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

std::optional<std::string> clean(const std::string& typed) {
  const std::string lowered = text::lowercase(text::trimWhitespaceAndNewlines(typed));

  std::string_view host = lowered;
  // Each scheme is stripped once, "https://" first, so "https://http://name" still works.
  if (startsWith(host, kHttps)) host.remove_prefix(kHttps.size());
  if (startsWith(host, kHttp)) host.remove_prefix(kHttp.size());

  // The first non-empty piece between slashes: what remains of a pasted address once its
  // scheme is gone, or the name itself after a stray leading "//".
  host.remove_prefix(std::min(host.find_first_not_of('/'), host.size()));
  host = host.substr(0, host.find('/'));

  // A port, unless the text is a bracketed IPv6 literal, whose colons are not a port.
  if (host.find(':') != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, host.rfind(':'));
  }

  // A fully qualified name may end in the root's dot ("studio.example."); one is removed, as
  // the name then resolves the same and reads as the user knows it.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);

  const auto ascii = asciiName(host);
  if (!ascii || !looksLikeHost(*ascii)) return std::nullopt;
  return ascii;
}

std::string base(const std::string& host, std::int64_t port) {
  return std::string(kHttp) + host + ":" + std::to_string(port);
}

}  // namespace mw::SuiteServer
