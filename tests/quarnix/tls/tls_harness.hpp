// Run-time certificate authority and leaf certificates for the TLS tests, and
// the openssl command as a peer process.
#ifndef QUARNIX_TESTS_TLS_HARNESS_HPP
#define QUARNIX_TESTS_TLS_HARNESS_HPP

#include "quarnix/io/net_harness.hpp"

#include <quarnix/tls.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>

// Finds the first "TLS" layer.
constexpr size_t M_IO_LAYER_FIND_FIRST_ID = static_cast<size_t>(-1);

namespace tlstest {

// The returned string is a full copy of the PEM text, so it outlives the certificate and the
// memory BIO. The caller keeps ownership of x.
inline std::string pem_of(X509 *x)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char *p = nullptr;
    // This yields a pointer into the BIO's own memory and no terminator to rely on, so the length
    // is taken from n and the copy must be made before BIO_free.
    long  n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string pem_of(EVP_PKEY *k)
{
    BIO *b = BIO_new(BIO_s_mem());
    // The null cipher and password arguments write the private key unencrypted, so a peer process
    // can load it without a prompt.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *p = nullptr;
    long  n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Only a view of the string's bytes: it is valid while s lives and is not changed, so do not pass
// a temporary whose bytes are needed later.
inline const unsigned char *u(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

struct cert_spec {
    std::string cn;
    std::string san;           // "DNS:a,IP:1.2.3.4" or empty
    // Both limits are seconds relative to the moment of signing. The defaults run from one hour
    // ago to one day ahead; a negative not_after_s such as -60 gives a certificate that has
    // already expired.
    long        not_before_s = -3600;
    long        not_after_s  = 86400;
    bool        is_ca        = false;
};

// One CA plus a second, untrusted one; every leaf shares one key.
struct pki {
    EVP_PKEY   *ca_key    = nullptr;
    X509       *ca        = nullptr;
    EVP_PKEY   *other_key = nullptr;
    X509       *other_ca  = nullptr;
    EVP_PKEY   *leaf_key  = nullptr;
    std::string dir;

    static EVP_PKEY *rsa() { return EVP_RSA_gen(2048); }

    // Builds and signs one certificate; the caller owns the result. A null issuer makes it
    // self-signed: its own subject becomes the issuer name, and a null issuer_key falls back to
    // key.
    X509 *make(const cert_spec &s, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key)
    {
        // Shared by every pki object in the process, so certificates from the same issuer name do
        // not repeat a serial number.
        static long serial = 1;
        X509       *x      = X509_new();
        // X.509 counts versions from zero, so 2 means version 3, which the extensions below
        // require.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), s.not_before_s);
        X509_gmtime_adj(X509_getm_notAfter(x), s.not_after_s);
        X509_set_pubkey(x, key);
        X509_NAME *name = X509_get_subject_name(x);
        if (!s.cn.empty())
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(s.cn.c_str()),
                                       -1, -1, 0);
        X509_set_issuer_name(x, issuer == nullptr ? name : X509_get_subject_name(issuer));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer == nullptr ? x : issuer, x, nullptr, nullptr, 0);
        // X509_add_ext stores its own copy of the extension, so the one created here is freed
        // straight away. The position -1 appends, keeping the order of the calls.
        auto add = [&](int nid, const char *value) {
            X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        };
        if (s.is_ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            // Both usages are listed so that one leaf can serve as either end of a mutual TLS
            // connection.
            add(NID_ext_key_usage, "serverAuth,clientAuth");
        }
        if (!s.san.empty())
            add(NID_subject_alt_name, s.san.c_str());
        // Signing comes last because the signature covers the names, dates, key and extensions; a
        // change after this line would make it invalid.
        X509_sign(x, issuer_key == nullptr ? key : issuer_key, EVP_sha256());
        return x;
    }

    // The issuer certificate and its key are switched together, so the issuer name always belongs
    // to the key that signs.
    X509 *leaf(const cert_spec &s, bool from_other_ca = false)
    {
        return make(s, leaf_key, from_other_ca ? other_ca : ca, from_other_ca ? other_key : ca_key);
    }

    // Needs dir, so setup() must have run. The stream is a temporary that closes at the end of its
    // statement, so the content is on disk before the path is returned.
    std::string write(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << content;
        return path;
    }

    void setup()
    {
        // One key for every certificate keeps the set-up quick; the chains
        // still differ by issuer name and signature.
        ca_key    = rsa();
        other_key = ca_key;
        leaf_key  = ca_key;
        // Three pointers now name one key. The two extra references balance the three
        // EVP_PKEY_free calls in teardown().
        EVP_PKEY_up_ref(ca_key);
        EVP_PKEY_up_ref(ca_key);
        ca        = make({"Test Root CA", "", -3600, 86400 * 30, true}, ca_key, nullptr, nullptr);
        other_ca  = make({"Other Root CA", "", -3600, 86400 * 30, true}, other_key, nullptr, nullptr);
        // mkdtemp replaces the X characters in place, so it needs a writable array rather than a
        // string literal; dir keeps a copy of the result.
        char tmpl[] = "/tmp/quarnix_tls_XXXXXX";
        dir         = mkdtemp(tmpl);
        write("ca.pem", pem_of(ca));
        write("leaf.key", pem_of(leaf_key));
    }

    // Run this once for each setup(): the pointers are not reset, so a second call would free them
    // again.
    void teardown()
    {
        X509_free(ca);
        X509_free(other_ca);
        EVP_PKEY_free(ca_key);
        EVP_PKEY_free(other_key);
        EVP_PKEY_free(leaf_key);
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// A child process with its standard input and output on pipes.
struct child {
    pid_t       pid    = -1;
    int         in_fd  = -1;
    int         out_fd = -1;
    std::string out;

    // A true result means that the fork worked, not that the program started: if execvp fails, the
    // child exits with 127 and the awaited text never arrives.
    bool start(const std::vector<std::string> &argv)
    {
        int in[2], outp[2];
        if (pipe(in) != 0 || pipe(outp) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(outp[1], 1);
            // Standard error joins standard output on one pipe, so out holds both in the order
            // they were written.
            dup2(outp[1], 2);
            close(in[1]);
            close(outp[0]);
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            // execvp needs a null-terminated list. The pointers borrow the strings in argv, which
            // stay alive until the new program replaces the process.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which exit() would run or flush a second time.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept the write end of the output pipe,
        // reading would not report end of file after the child exits.
        close(in[0]);
        close(outp[1]);
        in_fd  = in[1];
        out_fd = outp[0];
        // Non-blocking reads let poll_for() drain what is there and return instead of hanging on
        // an empty pipe.
        fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
        return pid > 0;
    }

    // Collects output; true once it holds the text.
    bool poll_for(const std::string &text)
    {
        char buf[4096];
        for (;;) {
            ssize_t r = read(out_fd, buf, sizeof(buf));
            // Zero is end of file and a negative value is an empty pipe or an error; both end this
            // pass. Since out grows across calls, text split over two reads is still found.
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out.find(text) != std::string::npos;
    }

    // The search covers all output since the start, so text that arrived earlier counts at once.
    // The limit is checked after a search, so at least one takes place.
    bool wait_for(const std::string &text, uint64_t limit_ms = 30000)
    {
        auto start = std::chrono::steady_clock::now();
        while (!poll_for(text)) {
            if (nettest::elapsed_ms(start) > limit_ms)
                return false;
            struct pollfd p = {out_fd, POLLIN, 0};
            poll(&p, 1, 20);
        }
        return true;
    }

    void send(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            // A pipe may accept only part of the data, so the loop goes on from the offset
            // reached. An error ends the sending silently.
            ssize_t r = ::write(in_fd, s.data() + off, s.size() - off);
            if (r <= 0)
                return;
            off += static_cast<size_t>(r);
        }
    }

    // Closing the pipe gives the child end of file on its input. The -1 makes a repeated call
    // harmless.
    void close_input()
    {
        if (in_fd >= 0)
            close(in_fd);
        in_fd = -1;
    }

    void stop(int sig = SIGTERM)
    {
        // The guard matters: kill with -1 would signal every process the user may reach. waitpid
        // then reaps the child so that no zombie stays behind.
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        close_input();
        if (out_fd >= 0)
            close(out_fd);
        out_fd = -1;
    }

    ~child() { stop(); }
};

// openssl s_server on a system-chosen loopback port; the port is read from
// its "ACCEPT" line.
inline uint16_t start_s_server(child &c, const std::vector<std::string> &extra)
{
    // Port 0 lets the kernel choose a free port, so parallel test runs do not collide. A return
    // value of 0 therefore can stand for failure.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!c.start(argv) || !c.wait_for("ACCEPT"))
        return 0;
    // Output line: "ACCEPT 127.0.0.1:PORT"
    size_t p = c.out.find("ACCEPT");
    size_t e = c.out.find('\n', p);
    std::string line = c.out.substr(p, e - p);
    size_t colon = line.rfind(':');
    return static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
}

} // namespace tlstest

#endif
