/*
 * Carries an update through three steps that share one Updater configuration: check turns the
 * release manifest into an UpdateInfo, download streams the package into a new file, and install
 * unpacks that file and swaps folders. UpdateInfo takes the version, URL and signature from the
 * first step to the later two. Signature and stated version are verified at the end of download
 * and again at the start of install, so install does not rely on an earlier result. The free
 * functions hold the rules for versions, dates, URLs and install folders. Failures found along the
 * way come back as Result or Status text.
 */
#include "update/update.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/signed_catalog.h"
#include "net/http_client.h"
#include "net/test_hooks.h"
#include "privacy/network_guard.h"
#include "update/package_archive.h"
#include "util/atomic_file.h"
#include "util/write_all.h"

extern char** environ;

namespace sw {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::vector<std::uint64_t>> version_parts(std::string_view v, bool& pre) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  pre = false;
  if (auto dash = v.find_first_of("-+"); dash != std::string_view::npos) {
    pre = v[dash] == '-';
    v = v.substr(0, dash);
  }
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = v.find('.');
    auto piece = v.substr(0, dot);
    // An empty piece is refused here too, which covers "", "1..2" and a trailing dot as in "1.".
    if (!all_digits(piece)) return std::nullopt;
    std::uint64_t n = 0;
    // A number too large for 64 bits is reported by from_chars and makes the whole version
    // unreadable, so it cannot wrap round to a small one.
    if (std::from_chars(piece.data(), piece.data() + piece.size(), n).ec != std::errc{}) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (out.size() > 4) return std::nullopt;
  out.resize(4, 0);
  return out;
}

// The trusted comment of a minisign signature file's text.
std::optional<std::string> trusted_comment(std::string_view sig_text) {
  constexpr std::string_view kTag = "\ntrusted comment: ";  // at a line start, not inside "untrusted comment:"
  // The tag's leading newline means a comment on the very first line is not found. The text is cut
  // at CR or LF, so files with Windows line ends give the same comment, and a last line without an
  // end is taken whole.
  auto pos = sig_text.find(kTag);
  if (pos == std::string_view::npos) return std::nullopt;
  auto rest = sig_text.substr(pos + kTag.size());
  return std::string(rest.substr(0, rest.find_first_of("\r\n")));
}

// Shared by check, which passes a total limit of 30000 ms, and download, which passes 0. Redirects
// are off, so a 3xx answer falls outside the 200 to 299 range both callers accept and ends the
// step.
Result<HttpClient> make_client(const std::shared_ptr<PrivacyState>& privacy, const std::string& purpose, long total_ms) {
  HttpOptions o;
  with_app_user_agent(o);
  o.connect_timeout_ms = 15000;
  o.total_timeout_ms = total_ms;
  o.idle_timeout_ms = 60000;  // under 1 KiB/s for a minute is a stalled server
  o.min_bytes_per_sec = 1024;
  o.follow_redirects = false;
  o.guard_during_transfer = true;  // Air-Gap Mode switched on stops a running transfer
  // The lambda holds its own shared_ptr, so the privacy state lives as long as the guard may be
  // called. With a null state the guard raises no objection.
  o.guard = [privacy, purpose](std::string_view h) -> std::optional<std::string> {
    if (!privacy) return std::nullopt;
    return air_gap_guard(*privacy, h, purpose);
  };
  return HttpClient::build(std::move(o));
}

// A missing key and a value of another type look the same to the caller. A null "notes" or
// "pub_date" in the manifest therefore counts as absent.
std::optional<std::string> string_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The unpacked package is an application directory: the marker and the main program.
Status check_unpacked_tree(const fs::path& root) {
  if (!is_marked_install_dir(root)) return fail("the package is not a Stillwend application folder (its marker file is missing)");
  std::error_code ec;
  auto program = root / kMainProgramName;
  // symlink_status looks at the entry itself, so a link bearing the program's name is refused even
  // when it points to a real executable.
  if (!fs::is_regular_file(fs::symlink_status(program, ec)) || ::access(program.c_str(), X_OK) != 0)
    return fail(std::string("the package holds no program named ") + kMainProgramName);
  return {};
}

// A fresh name piece for the staging files beside the install directory.
std::string random_suffix() { return "." + random_tmp_path("x").stem().extension().string().substr(1); }

}  // namespace

const fs::path& running_program_path() {
  // The static is filled once, and a failure is kept as an empty path for the rest of the process.
  // Resolving again after install would follow the running file to its staging name, or to nothing
  // once that folder is deleted.
  static const fs::path path = [] {
    std::error_code ec;
    auto p = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

bool is_marked_install_dir(const fs::path& dir) {
  std::error_code ec;
  auto marker = dir / kInstallMarkerName;
  if (!fs::is_regular_file(fs::symlink_status(marker, ec))) return false;
  std::ifstream in(marker, std::ios::binary);
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cutting to the bytes really read removes the NUL padding, which would otherwise spoil the
  // comparison. The match is exact: a longer marker, a missing final newline or an unreadable file
  // (zero bytes read) all give false.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text == kInstallMarkerText;
}

bool owned_by_package_manager(const fs::path& dir, const fs::path& dpkg_info) {
  std::error_code ec;
  // Links are resolved first because the search compares whole lines of the package lists, and a
  // path reached through a link would not match the listed one.
  const auto want = fs::weakly_canonical(dir, ec).string();
  if (ec || want.empty()) return false;
  // Errors go into `ec` instead of being thrown. On a system without this folder the loop does not
  // start and the answer is false.
  for (auto it = fs::directory_iterator(dpkg_info, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("stillwend") || !name.ends_with(".list")) continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (line == want) return true;
  }
  return false;
}

Status check_install_target(const fs::path& dir, const fs::path& dpkg_info) {
  // The package manager's folder is never replaced, whoever runs the program (root may write anywhere).
  if (!dir.empty() && owned_by_package_manager(dir, dpkg_info))
    return fail("The application folder " + dir.string() +
                " belongs to the system's package manager, so Stillwend cannot update itself there; update it with the package manager.");
  if (dir.empty() || !is_marked_install_dir(dir))
    return fail("This copy of Stillwend runs from " + (dir.empty() ? std::string("an unknown folder") : dir.string()) +
                ", which is not an installed Stillwend application folder, so it cannot update itself.");
  // The parent must be writable as well, since install creates the staging folder there and the
  // exchange renames entries in it.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0)
    return fail("The application folder " + dir.string() +
                " cannot be changed by this user, so the update cannot be installed there.");
  return {};
}

Status check_install_target(const fs::path& dir) { return check_install_target(dir, "/var/lib/dpkg/info"); }

std::string exec_program(const fs::path& program, const std::vector<std::string>& argv) {
  // execv wants mutable, null-terminated strings, so the arguments are copied. An empty argv gets
  // one slot to hold the program path.
  std::vector<std::string> args = argv;
  if (args.empty()) args.emplace_back();
  args[0] = program.string();
  // These pointers refer to the strings in `args`, so `args` must not change or go out of scope
  // before execv.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(program.c_str(), raw.data());
  // A successful execv does not return, so reaching this line means failure and errno still holds
  // its reason.
  return "could not start " + program.string() + ": " + os_error_text(errno);
}

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.host = std::string(release_host());
  c.endpoint = "https://" + c.host + kUpdateManifestPath;
  c.public_key = pinned_catalog_public_key();
  c.current_version = kAppVersion;
  // If the program's path could not be resolved, install_dir stays empty and Updater::build
  // refuses the configuration. The test hook comes last, so its folder wins over the derived one.
  if (!running_program_path().empty()) c.install_dir = running_program_path().parent_path();
  if (auto d = test_hooks::install_dir()) c.install_dir = *d;
  return c;
}

// Works by fixed positions: 19 characters of date and time, then an optional fraction, then the
// zone. The shortest accepted form ends in "Z" and has 20 characters, which makes the indexing
// below valid once the size test has passed.
std::optional<std::string> format_release_date(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  std::string out(t.substr(0, 10));
  out += ' ';
  out += t.substr(11, 8);
  // Index 19 is the first character after the seconds. A fraction loses its trailing zeros but
  // keeps one digit: ".250" becomes ".25", ".000" becomes ".0", and no fraction at all also gives
  // ".0".
  std::size_t i = 19;
  std::string frac;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') frac += t[i++];
    if (frac.empty()) return std::nullopt;
  }
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  if (frac.empty()) frac = "0";
  out += "." + frac + " ";
  // All that remains must be the zone, so extra text after it makes the date unreadable. "+02:30"
  // comes out as "+02:30:00".
  auto off = t.substr(i);
  if (off == "Z" || off == "z") out += "+00:00:00";
  else if (off.size() == 6 && (off[0] == '+' || off[0] == '-') && off[3] == ':' && all_digits(off.substr(1, 2)) &&
           all_digits(off.substr(4, 2)))
    out += std::string(off) + ":00";
  else
    return std::nullopt;
  return out;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  bool pa = false, pb = false;
  auto va = version_parts(a, pa), vb = version_parts(b, pb);
  if (!va || !vb) return std::nullopt;
  if (*va != *vb) return *va < *vb ? -1 : 1;
  // With equal numbers the pre-release is the lower one, so "1.2.0-rc1" is below "1.2.0". Two
  // pre-releases of the same numbers compare equal, whatever their suffixes.
  if (pa != pb) return pa ? -1 : 1;
  return 0;
}

bool is_trusted_package_url(const std::string& url, std::string_view host) {
  auto scheme = url_scheme(url);
  auto h = url_host(url);
  if (!scheme || *scheme != "https" || !h || *h != host) return false;
  // The path component only: the authority ends at the first "/", "?" or "#", and the path runs
  // from there to a query or fragment. A URL without a path has none to accept.
  auto start = url.find("://");
  if (start == std::string::npos) return false;
  auto end_of_authority = url.find_first_of("/?#", start + 3);
  if (end_of_authority == std::string::npos || url[end_of_authority] != '/') return false;
  auto path_end = url.find_first_of("?#", end_of_authority);
  // The query and fragment are cut off before decoding. An escaped "%3f" therefore stays part of
  // the path and cannot be taken for the start of a query.
  auto raw = url.substr(end_of_authority, path_end == std::string::npos ? std::string::npos : path_end - end_of_authority);
  // Judged as the server reads it: percent escapes decoded ("%2e%2e" is ".."); a broken escape or
  // a decoded NUL, backslash or control character refuses the URL.
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the control
    // character test below.
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      auto hex = [&](std::size_t k) -> int {
        if (k >= raw.size()) return -1;
        char h = raw[k];
        return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      };
      int hi = hex(i + 1), lo = hex(i + 2);
      if (hi < 0 || lo < 0) return false;
      // For "%2e", hi is 2 and lo is 14, giving 46, the code of ".". Decoding happens once:
      // "%252e" becomes the text "%2e" and is not decoded again.
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
    path += static_cast<char>(c);
  }
  // Tested on the decoded path, so "/stillwend/%6dodels/a.zip" is recognised as the models folder
  // and refused.
  if (!path.starts_with("/stillwend/") || path.starts_with("/stillwend/models/")) return false;
  // Any two dots in a row refuse the URL, even inside a file name such as "a..b.zip".
  if (path.find("..") != std::string::npos) return false;
  // Nor an empty or "." segment: curl and servers fold them away ("/stillwend//models/" and
  // "/stillwend/./models/" are the models folder).
  if (path.find("//") != std::string::npos || path.find("/./") != std::string::npos || path.ends_with("/.")) return false;
  return path.ends_with(".tar.gz") || path.ends_with(".exe") || path.ends_with(".zip");
}

Status verify_update_package(std::string_view public_key, std::string_view signature, std::string_view version,
                             std::string_view package) {
  auto key = decode_minisign_text(public_key);
  if (!key) return fail("invalid pinned update public key: " + key.error());
  auto sig = decode_minisign_text(signature);
  if (!sig) return fail("invalid update signature encoding: " + sig.error());
  // This must come before the trusted comment is read, since until the signature has been checked
  // the comment is unproven text.
  if (auto v = minisign_verify(*key, *sig, package); !v) return fail("signature verification failed: " + v.error());
  // The trusted comment is covered by the global signature: it must name the announced version.
  auto comment = trusted_comment(*sig);
  bool stated = false;
  if (comment) {
    // The comment is split at spaces and tabs. In "timestamp:1 version:1.4.0" the second token is
    // compared from its eighth character on, as plain text, so "v1.4.0" does not match "1.4.0". If
    // several version tokens are present, each must match. A package signed for 1.3.0 thus fails
    // when announced as 1.4.0.
    std::string_view c = *comment;
    std::size_t i = 0;
    while (i < c.size()) {
      auto j = c.find_first_of(" \t", i);
      auto token = c.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (token.starts_with("version:")) {
        if (token.substr(8) != version) return fail("the signature was made for version " + std::string(token.substr(8)) +
                                                     ", not " + std::string(version));
        stated = true;
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  if (!stated) return fail("the signature does not state the version it was signed for");
  return {};
}

Status verify_update_file(std::string_view public_key, std::string_view signature, std::string_view version,
                          const fs::path& package) {
  // Mapped, not read: the package may be as large as the cap.
  int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("could not read the package: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("could not read the package");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file keeps a null map and is verified as an empty
  // view. The descriptor can be closed right away because a mapping outlives it.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (map == MAP_FAILED) return fail("could not read the package: " + os_error_text(errno));
  // The view points into the mapping, so verification has to finish before munmap.
  auto v = verify_update_package(public_key, signature, version, std::string_view(static_cast<const char*>(map), size));
  if (map) ::munmap(map, size);
  return v;
}

// The way to obtain an Updater, as the constructor is private. Key, endpoint and folder are
// checked here so that a bad configuration fails before any request; the decoded key is dropped,
// and verification decodes the text again.
Result<Updater> Updater::build(UpdaterConfig config, std::shared_ptr<PrivacyState> privacy, std::string purpose) {
  if (config.public_key.empty()) return fail("no update public key is configured");
  auto key = decode_minisign_text(config.public_key);
  if (!key) return fail("invalid update public key: " + key.error());
  if (!url_host(config.endpoint)) return fail("invalid update endpoint");
  if (config.install_dir.empty()) return fail("the installed application directory is unknown");
  return Updater(std::move(config), std::move(privacy), std::move(purpose));
}

Result<std::optional<UpdateInfo>> Updater::check() const {
  auto client = make_client(privacy_, purpose_, 30000);
  if (!client) return fail(client.error());
  std::string terr;
  auto doc = fetch_capped(*client, config_.endpoint, "Update manifest", kUpdateManifestCap, terr);
  if (!doc) return fail(doc.error().empty() ? terr : doc.error());
  if (doc->first < 200 || doc->first > 299) return fail(std::string(kManifestStatusFailure) + status_text(doc->first));
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line
  // reports as a failure.
  Json m = Json::parse(doc->second, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return fail("the release manifest is not a JSON object");
  auto version = string_field(m, "version");
  if (!version) return fail("the release manifest has no version");
  auto order = compare_versions(*version, config_.current_version);
  if (!order) return fail("the release manifest's version " + *version + " is not a version");
  // An equal or older release is a success with an empty result. It returns before the platform
  // entry is read, so a missing package matters only when there is something newer to install.
  if (*order <= 0) return std::optional<UpdateInfo>{};

  // Without a "platforms" member, url and signature are read from the top level of the manifest.
  // With one, this platform's entry must exist. The pointer stays inside `m`, which lives until
  // the function returns.
  const Json* entry = &m;
  if (auto p = m.find("platforms"); p != m.end()) {
    if (!p->is_object() || !p->contains(kUpdatePlatformKey)) return fail(std::string("the release has no package for ") + kUpdatePlatformKey);
    entry = &(*p)[kUpdatePlatformKey];
  }
  if (!entry->is_object()) return fail("the release manifest's platform entry is not an object");
  auto url = string_field(*entry, "url");
  auto signature = string_field(*entry, "signature");
  if (!url || !signature) return fail("the release manifest's platform entry lacks url or signature");
  UpdateInfo u;
  u.version = *version;
  u.current_version = config_.current_version;
  // The date is optional, but a string that cannot be read as a date fails the whole check.
  if (auto d = string_field(m, "pub_date")) {
    u.date = format_release_date(*d);
    if (!u.date) return fail("the release manifest's pub_date is not an RFC 3339 time");
  }
  u.body = string_field(m, "notes");
  u.url = *url;
  u.signature = *signature;
  return std::optional<UpdateInfo>(std::move(u));
}

// The two callbacks given to the client record what happened in the locals below, and the outcome
// is judged after get returns. `file` must not exist yet: O_EXCL makes open fail on an existing
// one, and that failure returns before any unlink, leaving the other file alone.
Status Updater::download(const UpdateInfo& update, const fs::path& file,
                         const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                         const std::function<void()>& on_finish) const {
  auto client = make_client(privacy_, purpose_, 0);
  if (!client) return fail(client.error());
  // The package goes to disk as it arrives, under the size cap whether or not a length was announced.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not write the package: " + os_error_text(errno));
  std::uint64_t written = 0;
  int write_error = 0;
  long status = 0;
  std::optional<std::uint64_t> total;
  bool too_big = false;
  auto head = [&](const HttpResponseHead& h) {
    status = h.status;
    total = h.content_length;
    if (status < 200 || status > 299) return false;
    // An announced length over the limit is refused before a byte of the body is read.
    if (total && *total > kUpdatePackageCap) {
      too_big = true;
      return false;
    }
    return true;
  };
  auto chunk = [&](const char* data, std::size_t n) {
    // Counted before writing, so the file cannot grow past the cap even when the announced length
    // is missing or too small.
    if (written + n > kUpdatePackageCap) { too_big = true; return false; }
    if ((write_error = write_all(fd, std::string_view(data, n))) != 0) return false;
    written += n;
    on_chunk(n, total);
    return true;
  };
  auto r = client->get(update.url, {"Accept: application/octet-stream"}, nullptr, head, chunk);
  // Some file systems report a failed write only at close. An earlier write error is kept, being
  // the first cause.
  if (::close(fd) != 0 && !write_error) write_error = errno;
  static_assert(kUpdatePackageCap == 1ull << 30, "the refusal below names the cap");
  // A download that ends in a failure leaves no part of the package behind.
  auto failed = [&](std::string why) {
    ::unlink(file.c_str());
    return fail(std::move(why));
  };
  // These reasons are tested before the client's own error, because a callback that stopped the
  // transfer knows the more precise cause. A status of 0 means no response head arrived, which
  // leaves the explanation to the client's error.
  if (status != 0 && (status < 200 || status > 299)) return failed("Download request failed with status: " + status_text(status));
  if (too_big) return failed("the package exceeds the size limit of 1 GiB");
  if (write_error) return failed("could not write the package: " + os_error_text(write_error));
  if (!r) return failed(r.error().message);
  // Tells the caller that the transfer is complete; verification is still to come and may fail.
  on_finish();
  return verify_update_file(config_.public_key, update.signature, update.version, file);
}

Status Updater::install(const UpdateInfo& update, const fs::path& package) const {
  // Verified again because the file lay on disk since download and may have changed in the
  // meantime.
  if (auto v = verify_update_file(config_.public_key, update.signature, update.version, package); !v) return fail(v.error());
  const auto& dir = config_.install_dir;
  // Only our own marked directory is ever replaced; nothing beside it is touched but the two
  // staging names removed again below.
  if (auto target = check_install_target(dir); !target) return target;
  auto parent = dir.parent_path();
  // Placed beside the install folder because a rename cannot cross file systems. For "/opt/app"
  // the name is "/opt/.app.<32 hex digits>.new".
  auto staging = parent / ("." + dir.filename().string() + random_suffix() + ".new");
  std::error_code ec;
  // Uses its own error code, so the `ec` that a failure message is built from is not overwritten
  // by the removal.
  auto cleanup = [&] {
    std::error_code e;
    fs::remove_all(staging, e);
  };
  const auto& archive = package;
  fs::create_directory(staging, ec);
  if (ec) { cleanup(); return fail("could not create the staging directory: " + os_error_text(ec.value())); }
  // The package is verified; our own reader unpacks it, taking only folders, regular files and links
  // that resolve inside it, with the modes an application folder has.
  if (auto x = unpack_package(archive, staging); !x) { cleanup(); return x; }
  if (auto tree = check_unpacked_tree(staging); !tree) { cleanup(); return tree; }
  // Swap the two directories in one step, then drop the old one now at the staging name.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because the file operations in cleanup may change errno.
    int err = errno;
    cleanup();
    return fail("could not replace " + dir.string() + ": " + os_error_text(err));
  }
  // The new version is already in place, so a failure to delete the old folder does not turn the
  // update into an error.
  fs::remove_all(staging, ec);
  return {};
}

// A missing date or body is written as an explicit null, so all four keys are present. The URL and
// signature are left out.
Json update_info_json(const UpdateInfo& u) {
  Json j = Json::object();
  j["version"] = u.version;
  j["currentVersion"] = u.current_version;
  j["date"] = u.date ? Json(*u.date) : Json(nullptr);
  j["body"] = u.body ? Json(*u.body) : Json(nullptr);
  return j;
}

// Only makes up a name and creates nothing; download creates the file.
fs::path package_file_beside(const fs::path& install_dir) {
  return install_dir.parent_path() / ("." + install_dir.filename().string() + random_suffix() + ".tar.gz");
}

}  // namespace sw
