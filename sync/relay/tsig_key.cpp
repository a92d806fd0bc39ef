/*
 * Turns the text of a key file into a TsigKey. load_tsig_key_file reads the file and hands its
 * text to parse_tsig_key, which pulls tokens from a Tokens reader one at a time and decodes the
 * secret once the whole clause has been accepted. Errors say what was expected or missing and do
 * not quote the text found, which could be the secret. After a successful parse the file's mode is
 * looked at, and that can only add a warning.
 */
#include "relay/tsig_key.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "net/lookup/dns_wire.h"

namespace tavorin::relay {
namespace {

// Words, quoted strings and the punctuation '{', '}', ';'.
class Tokens {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next token; empty at the end. A quoted string comes without quotes,
  // `quoted` set.
  net::Result<std::string> next(bool* quoted = nullptr) {
    skip_space_and_comments();
    if (quoted) *quoted = false;
    // An empty quoted string also comes back empty; only `quoted` tells it from the end of the
    // text.
    if (at_ >= text_.size()) return std::string();
    const char c = text_[at_];
    if (c == '{' || c == '}' || c == ';') return std::string(1, text_[at_++]);
    if (c == '"') {
      // There are no escapes: the string runs to the next '"', and a '#' or "//" inside it is
      // ordinary text.
      const size_t close = text_.find('"', at_ + 1);
      if (close == std::string_view::npos) return net::Error("an unterminated quoted string");
      std::string out(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      if (quoted) *quoted = true;
      return out;
    }
    // The character here is not a space, quote or punctuation, so the word has at least one
    // character and each call moves forward.
    const size_t start = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '{' && text_[at_] != '}' &&
           text_[at_] != ';' && text_[at_] != '"')
      ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space_and_comments() {
    for (;;) {
      while (at_ < text_.size() && is_space(text_[at_])) ++at_;
      if (at_ < text_.size() && (text_[at_] == '#' || text_.substr(at_, 2) == "//")) {
        const size_t eol = text_.find('\n', at_);
        // Stops on the newline itself, which the next round skips as space.
        at_ = eol == std::string_view::npos ? text_.size() : eol;
        continue;
      }
      return;
    }
  }
  std::string_view text_;
  size_t at_ = 0;
};

net::Result<std::vector<uint8_t>> decode_secret(const std::string& base64) {
  // Base64 text is longer than what it decodes to, so its own length is room enough: 44 characters
  // ending in one '=' give 32 bytes.
  std::vector<uint8_t> out(base64.size());
  size_t length = 0;
  // Spaces and line breaks inside the secret are ignored. With no end pointer given, libsodium
  // fails if it cannot consume the whole text.
  if (sodium_base642bin(out.data(), out.size(), base64.data(), base64.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return net::Error("the key's secret is not base64");
  out.resize(length);
  if (out.empty()) return net::Error("the key's secret is empty");
  return out;
}

net::Result<void> expect(Tokens& tokens, std::string_view what) {
  auto token = tokens.next();
  if (!token) return token.error();
  if (*token != what) return net::Error("expected '" + std::string(what) + "' in the key file");
  return {};
}

}  // namespace

net::Result<TsigKey> parse_tsig_key(std::string_view text) {
  Tokens tokens(text);
  if (auto ok = expect(tokens, "key"); !ok) return ok.error();
  auto name = tokens.next();
  if (!name) return name.error();
  TsigKey key;
  key.name = net::dns::canonical_name(*name);
  if (key.name.empty() || !net::dns::check_name(key.name)) return net::Error("the key's name is not a DNS name");
  if (auto ok = expect(tokens, "{"); !ok) return ok.error();
  std::optional<std::string> algorithm, secret;
  // The statements may come in either order. At the end of the text both tokens are empty, which
  // falls into the unknown statement error, so an unclosed clause cannot loop forever.
  for (;;) {
    auto word = tokens.next();
    if (!word) return word.error();
    if (*word == "}") break;
    auto value = tokens.next();
    if (!value) return value.error();
    if (*word == "algorithm") {
      algorithm = net::dns::canonical_name(*value);
    } else if (*word == "secret") {
      secret = *value;
    } else {
      return net::Error("unknown statement in the key clause (only algorithm and secret)");
    }
    if (auto ok = expect(tokens, ";"); !ok) return ok.error();
  }
  if (auto ok = expect(tokens, ";"); !ok) return ok.error();
  // Also catches text after the clause that does not form a token, such as an open quote.
  if (auto rest = tokens.next(); !rest || !rest->empty()) return net::Error("more than one key clause in the key file");
  if (!algorithm) return net::Error("the key has no algorithm");
  if (*algorithm != "hmac-sha256") return net::Error("the key's algorithm is not hmac-sha256");
  if (!secret) return net::Error("the key has no secret");
  auto bytes = decode_secret(*secret);
  // Done before the result is examined, so the text is wiped whether or not it decoded.
  sodium_memzero(secret->data(), secret->size());
  if (!bytes) return bytes.error();
  key.secret = std::move(*bytes);
  return key;
}

net::Result<LoadedTsigKey> load_tsig_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return net::Error("cannot read the TSIG key file " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string contents = text.str();
  auto key = parse_tsig_key(contents);
  // Wiped before the error check, so a file that fails to parse is cleared from this buffer too.
  sodium_memzero(contents.data(), contents.size());
  if (!key) return net::Error(path + ": " + key.error().message());
  LoadedTsigKey out{std::move(*key), std::nullopt};
  struct stat st {};
  // A failed stat gives no warning and does not fail the load.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    // The mask drops the file type and leaves at most four octal digits, which fit the buffer with
    // their end mark.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.warning = std::string(mode);
  }
  return out;
}

}  // namespace tavorin::relay
