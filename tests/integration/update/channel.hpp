// A throwaway update channel for tests: an HTTPS server on 127.0.0.1 with a self-made CA,
// an Ed25519 key made for the test, signed manifests, and an installed bundle in a
// temporary directory with helpers to compare it byte for byte.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvelle/platform/updater/archive.hpp"
#include "orvelle/platform/updater/client.hpp"
#include "orvelle/platform/updater/fetch.hpp"

namespace orvelle::testkit {

namespace fs = std::filesystem;

// Binary mode returns the bytes unchanged. A path that cannot be opened gives an empty string and
// no error, so a missing file shows up as a failed comparison in the test.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent directories are made on demand and an existing file is truncated. The mode is set
// explicitly afterwards, so the result does not depend on the umask of the process.
inline void write_file(const fs::path& p, const std::string& content,
                       fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is changed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(p, perms);
}

// Every path under root with its mode and its content or link target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root and an empty directory both compare as an empty map.
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // lstat describes a link itself and not its target, so a link replaced by a copy of its
        // target counts as a difference.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream d;
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
        // An executable holding "binary installed" with mode 0755 becomes "755 binary installed",
        // and a directory with that mode becomes "755 dir".
        d << std::oct << (st.st_mode & 07777) << " ";
        if (S_ISLNK(st.st_mode)) {
            d << "-> " << fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            d << "dir";
        } else {
            d << read_file(it->path());
        }
        // Keys are relative to root, so snapshots of trees at different places can be compared
        // too.
        out[it->path().lexically_relative(root).string()] = d.str();
    }
    return out;
}

// Gives bare names, one level deep. They are sorted because directory_iterator promises no order
// and the tests compare the result with a literal vector.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Owns one fresh directory for the lifetime of the object and deletes it with its whole content at
// the end. Whatever still uses files in it has to be destroyed first.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvelle-update-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of the
        // string; afterwards pattern holds the name of the directory it created.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// Each object generates its own Ed25519 pair, so a second object serves as a signer whose
// signatures do not match the public key that the fixture configures.
class SigningKey {
  public:
    SigningKey() {
        EVP_PKEY* pkey = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &pkey);
        // The deleter travels with the shared_ptr: copies of this object share one key, and the
        // last copy frees it.
        key_.reset(pkey, EVP_PKEY_free);
    }
    // 43 characters of unpadded base64, as the build setting holds it.
    std::string public_key_text() const {
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        unsigned char text[64] = {};
        // Encoding 32 bytes gives 44 characters and a terminating null, which fits the 64-byte
        // buffer. The last of the 44 is one '=' of padding, and dropping it below leaves 43.
        EVP_EncodeBlock(text, raw, 32);
        std::string out(reinterpret_cast<char*>(text));
        while (!out.empty() && out.back() == '=') out.pop_back();
        return out;
    }
    // Returns the raw 64-byte signature, neither hex nor base64, which is the form served as
    // manifest.json.sig.
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The digest argument is null because Ed25519 does its own hashing. OpenSSL offers it only
        // through the one-shot EVP_DigestSign, so the message cannot be fed in pieces.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string sig(64, '\0');
        size_t length = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return sig;
    }
    // The private key in PEM, for the signing script.
    void write_pem(const fs::path& path) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), BIO_free);
        // With no cipher and no passphrase the PEM is written unencrypted, so a script can load it
        // without a prompt.
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }

  private:
    std::shared_ptr<EVP_PKEY> key_;
};

// How the server answers the next request for a path; answers are used up in order and
// then the file is served normally.
enum class Fault { Unavailable, Truncated, Oversized, OversizedChunked, NotFound };

// Serves files held in memory, keyed by request path. The constructor makes the certificate, binds
// a port, starts the listening thread and points SSL_CERT_FILE at the certificate for the whole
// process; the destructor undoes the last two. Tests change the maps from their own thread while
// requests are answered on the server's threads, so access to the maps goes through mutex_.
class ChannelServer {
  public:
    explicit ChannelServer(const fs::path& dir) {
        ca_file = (dir / "cert.pem").string();
        std::string key = (dir / "key.pem").string();
        // The certificate is self-signed and marked as a CA so that it can be its own trust root.
        // The subjectAltName carries the IP address because clients check the host they connect to
        // against it. -nodes leaves the key without a passphrase, so the server can load it.
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 "
            "-days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -addext "
            "basicConstraints=critical,CA:TRUE "
            "-keyout '" +
            key + "' -out '" + ca_file + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl could not make a test certificate");
        server_ = std::make_unique<httplib::SSLServer>(ca_file.c_str(), key.c_str());
        if (!server_->is_valid())
            throw std::runtime_error("the test HTTPS server has no valid certificate");
        server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        // Binding happens before the thread starts, so port is already known when url() is first
        // called, and the system picks a free port, so parallel runs do not collide.
        port = server_->bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop(), hence the thread. The wait that follows keeps
        // requests, and a stop() from the destructor, from arriving before the loop runs.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }
    ~ChannelServer() {
        // stop() makes listen_after_bind return. The join has to come after it, and before thread_
        // is destroyed, since destroying a joinable std::thread terminates the program.
        server_->stop();
        thread_.join();
        ::unsetenv("SSL_CERT_FILE");
    }

    // The host is the literal address named in the certificate; another name for the same machine,
    // such as localhost, would fail the host check.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }

    // The path must equal the path of the request exactly, leading slash included; channel_dir()
    // builds it that way. An earlier file at the same path is replaced.
    void put(const std::string& path, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[path] = bytes;
    }
    // Throws std::out_of_range for a path that was not put, so a mistyped path fails the test at
    // once.
    std::string get(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return files_.at(path);
    }
    // Called after publish(), this leaves a release with one part missing: the path then answers
    // 404.
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        files_.erase(path);
    }
    // Replaces whatever is still queued for the path. With {Unavailable, Truncated} the first
    // request gets a 503, the second half the body and the third the whole file.
    void fault(const std::string& path, std::deque<Fault> faults) {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_[path] = std::move(faults);
    }
    // Forgets every file, fault and count.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        files_.clear();
        faults_.clear();
        counts_.clear();
    }
    int requests(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The subscript yields 0 for a path nobody asked for. It also inserts that entry, so even
        // this read needs the lock.
        return counts_[path];
    }

    std::string ca_file;
    int port = 0;

  private:
    // The decision is made under the lock and the response is built outside it, from a copy of the
    // body.
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::string body;
        std::optional<Fault> fault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before anything is decided, so requests that end in a 404 or a fault count
            // as well; the retry tests depend on that.
            ++counts_[req.path];
            auto& queue = faults_[req.path];
            if (!queue.empty()) {
                fault = queue.front();
                queue.pop_front();
            }
            auto it = files_.find(req.path);
            // By now a queued fault has been used up even if the file does not exist, and a
            // missing file is a 404 whatever the fault was.
            if (it == files_.end() || fault == Fault::NotFound) {
                res.status = 404;
                return;
            }
            body = it->second;
        }
        if (fault == Fault::Unavailable) {
            res.status = 503;
            res.set_content("busy", "text/plain");
        } else if (fault == Fault::Truncated) {
            // Announces the whole length, sends half, closes.
            auto data = std::make_shared<std::string>(body.substr(0, body.size() / 2));
            // Content-Length announces the full size while data holds only half: for a body of
            // 1001 bytes, 500 are sent. The half sits in a shared_ptr because httplib calls the
            // provider after answer() has returned.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [data](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset < data->size()) {
                                             sink.write(data->data() + offset,
                                                        data->size() - offset);
                                             return true;
                                         }
                                         // Reached on the next call, when the offset equals the
                                         // size of the half. Returning false makes httplib give up
                                         // the response, so the client sees the body end early.
                                         return false;
                                     });
        } else if (fault == Fault::Oversized) {
            // Here the Content-Length is honest and 4096 bytes above the real archive size, so the
            // excess is visible from the headers alone.
            res.set_content(body + std::string(4096, 'x'), "application/octet-stream");
        } else if (fault == Fault::OversizedChunked) {
            auto data = std::make_shared<std::string>(body + std::string(4096, 'x'));
            // A chunked reply carries no Content-Length, so the client can notice the excess only
            // while the bytes arrive.
            res.set_chunked_content_provider(
                "application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
                    if (offset < data->size()) {
                        // Sends at most 8192 bytes a call: 10000 bytes go out as 8192, then 1808,
                        // and the call after that ends the body with done().
                        sink.write(data->data() + offset,
                                   std::min<size_t>(8192, data->size() - offset));
                    } else {
                        sink.done();
                    }
                    return true;
                });
        } else {
            res.set_content(body, "application/octet-stream");
        }
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::deque<Fault>> faults_;
    std::map<std::string, int> counts_;
};

// A bundle tree as packaging lays it out, at a given version.
inline void make_bundle(const fs::path& root, const std::string& version, const std::string& tag,
                        bool with_marker = true) {
    // Leaving the marker out gives an otherwise complete bundle, which the tests expect to be
    // refused.
    if (with_marker) write_file(root / "orvelle.bundle", "");
    // The tag goes into the file contents, so a test can tell from one file which bundle is in
    // place: "binary installed" or "binary new 1.1.0".
    write_file(root / "orvelle", "binary " + tag, fs::perms(0755));
    write_file(root / "liborvelle_webview_gtk.so", "module " + tag, fs::perms(0755));
    write_file(root / "templates" / "index.html", "<p>" + tag + "</p>");
    write_file(root / "static" / "dist" / "version.json",
               "{\"version\":\"" + version + "\",\"channel\":\"alpha\"}");
    // The version is also a directory name, so bundles of two versions have different paths, and
    // old files left behind by a swap can be noticed.
    write_file(root / "static" / "dist" / version / "main.js", "console.log('" + tag + "')");
    write_file(root / "CHANGELOG.md", "# " + version + "\n");
}

// One release on the channel: archive, manifest and signature, with hooks to spoil each.
struct Release {
    std::string version = "1.1.0";
    std::string app_name = "Orvelle";
    std::string channel = "alpha";
    std::string platform = updater::current_platform();
    // Fixed, not derived from version: a test that changes version still finds the archive, and
    // its request count, under the same path.
    std::string archive_name = "Orvelle-1.1.0.tar.zst";
    std::optional<std::string> archive_bytes;  // default: the packed bundle of `version`
    std::optional<std::uint64_t> size;         // default: the archive's size
    std::optional<std::string> sha256;         // default: the archive's digest
    // Not owned; the key must live until publish() has signed with it.
    const SigningKey* signer = nullptr;        // default: the channel's key
    // Added to the served manifest but not to the signed text, so even a single space makes the
    // signature wrong.
    std::string appended_after_signing;
};

inline std::string channel_dir(const std::string& channel = "alpha") {
    return "/" + channel + "/" + updater::current_platform() + "/";
}

// Returns the archive as bytes and clears its work files from scratch. The tree is removed first
// as well, so that files of an interrupted call cannot get into the archive.
inline std::string pack_bundle(const fs::path& scratch, const std::string& version,
                               bool with_marker = true) {
    fs::path tree = scratch / ("tree-" + version);
    fs::remove_all(tree);
    make_bundle(tree, version, "new " + version, with_marker);
    fs::path archive = scratch / ("pack-" + version + ".tar.zst");
    updater::create_archive(tree.string(), archive.string());
    std::string bytes = read_file(archive);
    fs::remove_all(tree);
    fs::remove(archive);
    return bytes;
}

// A complete bundle of `version` followed by one extra entry with a raw, unchecked name.
inline std::string pack_with_raw_entry(const fs::path& scratch, const std::string& version,
                                       const std::string& name) {
    fs::path tree = scratch / ("raw-" + version);
    fs::remove_all(tree);
    make_bundle(tree, version, "raw " + version);
    fs::path file = scratch / "raw.tar.zst";
    // Writes through libarchive directly instead of create_archive, so that a name such as
    // "../evil" goes into the archive exactly as given.
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_zstd(a);
    archive_write_open_filename(a, file.c_str());
    auto add = [&](const std::string& entry_name, const std::string& content, bool dir) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, entry_name.c_str());
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, 0755);
        // The tar header states the size ahead of the data, so it must be set before
        // archive_write_header and equal the bytes written after it.
        archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        if (!dir) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    };
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().lexically_relative(tree).string();
        add(rel, it->is_directory() ? "" : read_file(it->path()), it->is_directory());
    }
    // The extra entry follows a complete bundle, so a refusal is due to this name and not to
    // something missing.
    add(name, "escaped", false);
    // Closing flushes the compressor and writes the end of the archive; reading the file earlier
    // would give a cut-off archive.
    archive_write_close(a);
    archive_write_free(a);
    std::string bytes = read_file(file);
    fs::remove(file);
    fs::remove_all(tree);
    return bytes;
}

// Works from the archive to its digest, then to the manifest, then to the signature. The overrides
// for size and sha256 change only what the manifest claims, not the bytes served.
inline void publish(ChannelServer& server, const SigningKey& key, const fs::path& scratch,
                    const Release& r) {
    std::string archive = r.archive_bytes ? *r.archive_bytes : pack_bundle(scratch, r.version);
    fs::path tmp = scratch / "digest.bin";
    write_file(tmp, archive);
    std::string digest = updater::sha256_file(tmp.string());
    fs::remove(tmp);
    // ordered_json keeps the keys in the order written here, where plain json would sort them.
    nlohmann::ordered_json m = {{"app_name", r.app_name},
                                {"channel", r.channel},
                                {"platform", r.platform},
                                {"version", r.version},
                                {"archive", r.archive_name},
                                {"size", r.size ? *r.size : archive.size()},
                                {"sha256", r.sha256 ? *r.sha256 : digest}};
    // The signature covers these exact bytes, indentation and final newline included, and not the
    // parsed values.
    std::string manifest = m.dump(2) + "\n";
    // The default directory is used even when r.channel or r.platform says otherwise, so the
    // client still finds the manifest and has to notice the mismatch in its content.
    std::string dir = channel_dir();
    server.put(dir + "manifest.json", manifest + r.appended_after_signing);
    server.put(dir + "manifest.json.sig", (r.signer ? r.signer : &key)->sign(manifest));
    server.put(dir + r.archive_name, archive);
}

}  // namespace orvelle::testkit
