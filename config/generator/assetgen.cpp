// orvane-assetgen: build-time tool that compresses every file of the interface's build folder
// with Brotli and writes a C++ source holding the embedded file table and its perfect hash.
//
//   orvane-assetgen <build folder> <output .cpp> <function name>
//
// The output defines `orvane::config::AssetTable <function name>()`. The tool is
// deterministic: the same folder gives the same source.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "config/asset_hash.h"

namespace fs = std::filesystem;
using orvane::config::asset_hash;
using orvane::config::asset_slot;
using orvane::config::AssetDisplacement;
using orvane::config::AssetHash;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct File {
  std::string path;  // "/" + path relative to the build folder
  std::string content_type;
  std::string body;  // Brotli stream
  std::optional<std::string> script_hash;
};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Pages, scripts, style sheets and images by their extension; fonts by their first bytes.
std::string content_type_of(std::string_view path, std::string_view data) {
  if (ends_with_ci(path, ".html")) return "text/html";
  if (ends_with_ci(path, ".js")) return "text/javascript";
  if (ends_with_ci(path, ".css")) return "text/css";
  if (ends_with_ci(path, ".svg")) return "image/svg+xml";
  const auto magic = data.substr(0, 4);
  if (magic == "wOFF") return "font/woff";
  if (magic == "wOF2") return "font/woff2";
  if (magic == "OTTO") return "font/otf";
  if (magic == std::string_view("\x00\x01\x00\x00", 4)) return "font/ttf";
  return "application/octet-stream";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot open " + p.string() + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure("cannot read " + p.string());
  return data;
}

std::string compress(const std::string& data, const std::string& content_type, const std::string& path) {
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (content_type.starts_with("text/") || content_type == "image/svg+xml") mode = BROTLI_MODE_TEXT;
  if (content_type.starts_with("font/")) mode = BROTLI_MODE_FONT;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure("Brotli compression failed for " + path);
  }
  out.resize(size);
  return out;
}

// "'sha256-<standard base64 of the SHA-256 of the file>'".
std::string script_hash(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr)) {
    throw Failure("SHA-256 failed");
  }
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::vector<File> collect(const fs::path& root) {
  std::error_code ec;
  const auto st = fs::status(root, ec);
  if (ec || !fs::is_directory(st)) {
    throw Failure("interface build folder " + root.string() + " is not a folder" +
                  (ec ? ": " + ec.message() : std::string()));
  }
  std::vector<File> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) throw Failure("cannot list " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw Failure("cannot list " + root.string() + ": " + ec.message());
    const auto s = it->symlink_status(ec);
    if (ec) throw Failure("cannot inspect " + it->path().string() + ": " + ec.message());
    if (fs::is_symlink(s)) {
      throw Failure(it->path().string() + " is a symbolic link; the interface build folder must hold plain files");
    }
    if (fs::is_directory(s)) continue;
    if (!fs::is_regular_file(s)) throw Failure(it->path().string() + " is not a regular file");
    File f;
    f.path = "/" + it->path().lexically_relative(root).generic_string();
    const std::string data = read_file(it->path());
    f.content_type = content_type_of(f.path, data);
    f.body = compress(data, f.content_type, f.path);
    if (f.content_type == "text/javascript") f.script_hash = script_hash(data);
    files.push_back(std::move(f));
  }
  if (ec) throw Failure("cannot list " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; })) {
    throw Failure("interface build folder " + root.string() + " has no index.html");
  }
  return files;
}

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<AssetDisplacement> displacements;
  std::vector<std::size_t> slot_of;  // slot of files[i]
};

// Hash and displace: buckets by g, largest first, each given the first (d1, d2) that puts all
// of its paths on free slots; a key that leaves a bucket without such a pair is replaced.
PerfectHash build_perfect_hash(const std::vector<File>& files) {
  const auto n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t buckets = std::max<std::uint32_t>(1, (n + 4) / 5);
  for (std::uint64_t attempt = 0; attempt < 10000; ++attempt) {
    PerfectHash ph;
    ph.key = orvane::config::detail::mix64(attempt + 1);
    std::vector<AssetHash> hashes;
    std::vector<std::vector<std::size_t>> bucket(buckets);
    for (std::size_t i = 0; i < files.size(); ++i) {
      hashes.push_back(asset_hash(ph.key, files[i].path));
      bucket[hashes.back().g % buckets].push_back(i);
    }
    std::vector<std::uint32_t> order(buckets);
    for (std::uint32_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return bucket[a].size() > bucket[b].size(); });

    ph.displacements.assign(buckets, AssetDisplacement{0, 0});
    ph.slot_of.assign(files.size(), 0);
    std::vector<bool> taken(n, false);
    bool ok = true;
    for (std::uint32_t b : order) {
      if (bucket[b].empty()) continue;
      bool placed = false;
      std::vector<std::uint32_t> slots;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          slots.clear();
          bool fits = true;
          for (std::size_t i : bucket[b]) {
            const auto s = asset_slot(hashes[i], {d1, d2}, n);
            if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          placed = true;
          ph.displacements[b] = {d1, d2};
          for (std::size_t k = 0; k < bucket[b].size(); ++k) {
            taken[slots[k]] = true;
            ph.slot_of[bucket[b][k]] = slots[k];
          }
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return ph;
  }
  throw Failure("no perfect hash found for the interface files");
}

// A C++ string literal body: printable ASCII as is, every other byte as a three-digit octal
// escape (so a following digit is never taken into it).
void append_literal(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
}

std::string literal(std::string_view bytes) {
  std::string out = "\"";
  append_literal(out, bytes);
  out += "\"";
  return out;
}

std::string emit(const std::vector<File>& files, const PerfectHash& ph, const std::string& function) {
  std::vector<const File*> table(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) table[ph.slot_of[i]] = &files[i];

  std::string out;
  out += "// Generated by orvane-assetgen; do not edit.\n";
  out += "#include \"config/assets.h\"\n\nnamespace orvane::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.size(); ++i) {
    out += "// " + std::to_string(i) + ": ";
    append_literal(out, table[i]->path);
    out += "\nconstexpr char kBody" + std::to_string(i) + "[] =\n";
    std::string_view body = table[i]->body;
    if (body.empty()) out += "    \"\"";
    for (std::size_t pos = 0; pos < body.size(); pos += 64) {
      out += "    " + literal(body.substr(pos, 64));
      if (pos + 64 < body.size()) out += "\n";
    }
    out += ";\n";
  }
  out += "\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < table.size(); ++i) {
    out += "    {" + literal(table[i]->path) + ", " + literal(table[i]->content_type) + ", std::string_view(kBody" +
           std::to_string(i) + ", sizeof(kBody" + std::to_string(i) + ") - 1)},\n";
  }
  out += "};\n\nconstexpr AssetDisplacement kDisplacements[] = {\n";
  for (const auto& d : ph.displacements) {
    out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
  }
  out += "};\n\n";
  std::size_t scripts = 0;
  out += "constexpr std::string_view kScriptHashes[] = {\n";
  for (const File* f : table) {
    if (f->script_hash) {
      out += "    " + literal(*f->script_hash) + ",\n";
      ++scripts;
    }
  }
  if (scripts == 0) out += "    \"\",\n";  // an array cannot be empty; the span below skips it
  out += "};\n\n}  // namespace\n\n";
  out += "AssetTable " + function + "() {\n";
  out += "  return AssetTable{" + std::to_string(ph.key) + "ULL, kDisplacements, kEntries,\n";
  out += "                    std::span<const std::string_view>(kScriptHashes, " + std::to_string(scripts) + ")};\n";
  out += "}\n\n}  // namespace orvane::config\n";
  return out;
}

// Writes beside the target and renames, so a failed run never leaves a partial source.
void write_atomically(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot create " + tmp.string() + ": " + std::strerror(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw Failure("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw Failure("cannot replace " + target.string() + ": " + ec.message());
  }
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !is_identifier(argv[3])) {
    std::fprintf(stderr, "usage: orvane-assetgen <interface build folder> <output .cpp> <function name>\n");
    return 2;
  }
  try {
    const auto files = collect(argv[1]);
    const auto ph = build_perfect_hash(files);
    write_atomically(argv[2], emit(files, ph, argv[3]));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-assetgen: %s\n", e.what());
    return 1;
  }
}
