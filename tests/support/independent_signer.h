// IndependentSigner: signs JSON documents the way the web service does, without any of the
// launcher's code (python's json module writes the canonical bytes, the openssl command signs
// them); for tests only, one thread at a time.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::testing {

namespace signer_detail {

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f.good()) throw std::runtime_error("cannot write " + p.string());
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string shell_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) throw std::runtime_error("command failed: " + command);
}

constexpr std::string_view kSignerScript = R"PY(
import base64, json, subprocess, sys

def canonical(doc):
    body = {k: v for k, v in doc.items() if k != "signature"}
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()

def sign(key, message_path):
    out = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message_path],
                         check=True, capture_output=True).stdout
    return base64.b64encode(out).decode()

mode = sys.argv[1]
if mode == "canonical": # canonical IN OUT: the canonical bytes of a JSON value
    value = json.load(open(sys.argv[2], encoding="utf-8"))
    open(sys.argv[3], "wb").write(
        json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode())
elif mode == "document":  # document KEY.pem IN OUT: IN signed, written indented in its own order
    doc = json.load(open(sys.argv[3], encoding="utf-8"))
    open(sys.argv[4] + ".msg", "wb").write(canonical(doc))
    doc["signature"] = sign(sys.argv[2], sys.argv[4] + ".msg")
    with open(sys.argv[4], "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
elif mode == "raw":       # raw KEY.pem IN OUT: base64 signature of IN's bytes
    open(sys.argv[4], "w").write(sign(sys.argv[2], sys.argv[3]))
)PY";

}  // namespace signer_detail

// Works in a folder that the caller owns (and removes); key files and scratch files go there.
class IndependentSigner {
 public:
  explicit IndependentSigner(const std::filesystem::path& dir) : dir_(dir) {
    signer_detail::write_file(dir_ / "signer.py", signer_detail::kSignerScript);
  }

  // A fresh Ed25519 key pair; returns the name by which it signs.
  std::string new_key(const std::string& name) {
    using signer_detail::run;
    using signer_detail::shell_quote;
    const auto pem = dir_ / (name + ".pem");
    run("openssl genpkey -algorithm ed25519 -out " + shell_quote(pem) + " 2>/dev/null");
    // The raw key is the last 32 bytes of the DER form.
    run("openssl pkey -in " + shell_quote(pem) + " -pubout -outform DER | tail -c 32 | base64 -w0 > " +
        shell_quote(dir_ / (name + ".pub")));
    return name;
  }

  // Standard base64 of the key's 32-byte public key.
  std::string public_base64(const std::string& name) const { return signer_detail::read_file(dir_ / (name + ".pub")); }

  // The document as received from a service: signed, indented, members in the order given.
  std::string sign_document(const std::string& key, std::string_view document_text) {
    const auto in = dir_ / "doc.json";
    const auto out = dir_ / "signed.json";
    signer_detail::write_file(in, document_text);
    signer_detail::run(python() + " document " + signer_detail::shell_quote(dir_ / (key + ".pem")) + " " +
                       signer_detail::shell_quote(in) + " " + signer_detail::shell_quote(out));
    return signer_detail::read_file(out);
  }

  // Base64 of the signature over the bytes.
  std::string sign_bytes(const std::string& key, std::string_view message) {
    const auto in = dir_ / "message.bin";
    const auto out = dir_ / "message.sig";
    signer_detail::write_file(in, message);
    signer_detail::run(python() + " raw " + signer_detail::shell_quote(dir_ / (key + ".pem")) + " " +
                       signer_detail::shell_quote(in) + " " + signer_detail::shell_quote(out));
    return signer_detail::read_file(out);
  }

  // The canonical bytes of a JSON text, as the service's writer makes them.
  std::string canonical(std::string_view json_text) {
    const auto in = dir_ / "value.json";
    const auto out = dir_ / "value.canonical";
    signer_detail::write_file(in, json_text);
    signer_detail::run(python() + " canonical " + signer_detail::shell_quote(in) + " " +
                       signer_detail::shell_quote(out));
    return signer_detail::read_file(out);
  }

 private:
  std::string python() const { return "python3 " + signer_detail::shell_quote(dir_ / "signer.py"); }
  std::filesystem::path dir_;
};

}  // namespace orvane::testing
