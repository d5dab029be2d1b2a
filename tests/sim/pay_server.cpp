/*
 * Runs a scripted payment server on the loopback address, over plain TCP or TLS, and makes
 * short-lived certificates for it. One thread polls the sockets, cuts the incoming bytes into
 * frames and picks a reply for each from the decider, the queued replies, the script or the
 * default. Replies go into a list with a due time, which the same thread works off; calls from
 * other threads add to that list and wake the thread through a pipe. One mutex guards the shared
 * state and is released while the thread waits in poll.
 */
#include "sim/pay_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace sim {

namespace {

// The steady clock keeps due times right when the system time is changed.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string s)
{
    for (auto &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// The value of a key (any case) of a key/value request body, lower case.
std::string value_of(const std::string &body, const std::string &key)
{
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t      nl   = body.find('\n', pos);
        std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        size_t      eq   = line.find('=');
        // Only the line's key is lowered here, so the key passed in must already be lower case.
        // The first match wins.
        if (eq != std::string::npos && lower(line.substr(0, eq)) == key) {
            std::string v = line.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return lower(v);
        }
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return "";
}

// Script keys of a request, most specific first: "admin merchinfo
// cardparams", "admin merchinfo", "admin" (the action, then the value of
// the key the action names, then the value of the key that value names).
std::vector<std::string> script_keys(const std::string &body)
{
    std::vector<std::string> keys;
    std::string              action = value_of(body, "action");
    // The body "action=admin, admin=merchinfo, merchinfo=cardparams", one pair per line, gives the
    // three keys "admin merchinfo cardparams", "admin merchinfo" and "admin". The empty checks end
    // the chain where a value is missing; with no action the one key is "".
    std::string              sub    = action.empty() ? "" : value_of(body, action);
    std::string              subsub = sub.empty() ? "" : value_of(body, sub);
    if (!subsub.empty())
        keys.push_back(action + " " + sub + " " + subsub);
    if (!sub.empty())
        keys.push_back(action + " " + sub);
    keys.push_back(action);
    return keys;
}

// The layout is STX, the id in decimal, FS, the body and ETX, which is also what run() expects
// from clients.
std::string framed(uint64_t id, const std::string &body)
{
    return std::string(1, '\x02') + std::to_string(id) + '\x1c' + body + '\x03';
}

} // namespace

// An empty cert_file means plain TCP. The default replies, the pipe and the listener must be ready
// before the thread starts, because run() uses them at once.
pay_server::pay_server(const std::string &cert_file, const std::string &key_file)
{
    ping_.body = "PONG";
    default_.body = "code=AUTH\nverbiage=APPROVED\n";
    if (!cert_file.empty()) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM);
        sslctx_ = ctx;
    }
    if (pipe(wake_) != 0)
        std::abort();
    listen_first();
    th_ = std::thread([this] { run(); });
}

pay_server::~pay_server()
{
    {
        // The lock must be released before join, since run() needs it to see quit_ and leave.
        // After the join no other thread of the server is left, so the rest goes without the lock.
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
    }
    wake();
    th_.join();
    for (auto &kv : inbuf_)
        drop(kv.first);
    if (lfd_ >= 0)
        close(lfd_);
    close(wake_[0]);
    close(wake_[1]);
    if (sslctx_ != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX *>(sslctx_));
}

// Port 0 lets the system choose, and getsockname then reads the real port back into port_. On
// failure port_ and lfd_ keep their old values.
bool pay_server::listen_on(uint16_t port)
{
    int fd  = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets restart bind the port again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family      = AF_INET;
    sa.sin_port        = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    socklen_t sl = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    lfd_  = fd;
    return true;
}

// The first listening port lies below the system's range of ports for
// outgoing connections: a server taken down and brought back (restart)
// finds its port free again, where a port of that range may meanwhile be
// the local end of some other connection on the machine.
void pay_server::listen_first()
{
    unsigned lo = 32768, hi = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &lo, &hi) != 2)
            lo = 32768;
        std::fclose(f);
    }
    if (lo > 11024) {
        // With lo at 32768 the candidates are 12768 to 32767; with lo at 15000 they are 1024 to
        // 14999. At 11024 or less, too few ports would remain and the search is skipped.
        const unsigned first = lo > 21024 ? lo - 20000 : 1024;
        std::random_device rd;
        for (int i = 0; i < 64; i++) {
            const auto port = static_cast<uint16_t>(first + rd() % (lo - first));
            if (listen_on(port))
                return;
        }
    }
    // Reached when the search was skipped or 64 tries found no free port: any port the system
    // gives will do.
    listen_on(0);
}

// The byte makes poll return at once; without it the loop could sleep up to a second before it
// sees the change.
void pay_server::wake()
{
    char b = 1;
    (void)!write(wake_[1], &b, 1);
}

// The reply stays until it is replaced. The action is lowered because script_keys makes lower case
// keys.
void pay_server::on(const std::string &action, const reply &r)
{
    std::lock_guard<std::mutex> g(mu_);
    script_[lower(action)] = r;
}

// Each pushed reply is used once, in order, and goes before any reply set with on().
void pay_server::push(const std::string &action, const reply &r)
{
    std::lock_guard<std::mutex> g(mu_);
    queue_[lower(action)].push_back(r);
}

void pay_server::on_ping(const reply &r)
{
    std::lock_guard<std::mutex> g(mu_);
    ping_ = r;
}

// The decider runs with mu_ held, and that mutex is not recursive, so it must not call back into
// methods of this server that lock it.
void pay_server::set_decider(decider d)
{
    std::lock_guard<std::mutex> g(mu_);
    decider_ = std::move(d);
}

void pay_server::set_default(const reply &r)
{
    std::lock_guard<std::mutex> g(mu_);
    default_ = r;
}

// Replies are kept back until n of them can go out together; 0 turns this off.
void pay_server::hold(size_t n)
{
    std::lock_guard<std::mutex> g(mu_);
    hold_n_ = n;
}

// New connections are accepted, counted and closed at once; those already open carry on.
void pay_server::refuse(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    refuse_ = on;
}

// Counts requests other than PING from this call on, and 0 turns it off. killed_ starts over as
// well.
void pay_server::kill_at(size_t n)
{
    std::lock_guard<std::mutex> g(mu_);
    kill_n_ = n;
    killed_ = false;
}

bool pay_server::killed()
{
    std::lock_guard<std::mutex> g(mu_);
    return killed_;
}

std::vector<pay_server::frame> pay_server::received()
{
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

size_t pay_server::accepted()
{
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
}

// Sends the bytes as they are, without a frame, to every open connection. The loop thread does the
// writing, so the call can return before they are out.
void pay_server::write_raw(const std::string &bytes)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &kv : inbuf_)
            out_.push_back({now_ms(), kv.first, bytes, false, false});
    }
    wake();
}

void pay_server::close_all()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &kv : inbuf_)
            out_.push_back({now_ms(), kv.first, "", false, true});
    }
    wake();
}

// Asks the loop to close everything, then waits for it, up to about a second (200 times 5 ms). It
// must not be called from the server's own thread, which has to do the closing.
void pay_server::stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &kv : inbuf_)
            out_.push_back({now_ms(), kv.first, "", false, true});
        if (lfd_ >= 0) {
            // Negative numbers stand for the listener: descriptor 5 becomes -6, and even 0 would
            // become -1, so no marker can be taken for a connection.
            out_.push_back({now_ms(), -lfd_ - 1, "", false, true}); // listener close marker
        }
    }
    wake();
    for (int i = 0; i < 200; i++) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (lfd_ < 0 && inbuf_.empty())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Meant to follow stop(): it binds the same port_ again and returns false if that fails. The wake
// makes the loop add the new listener to its poll set.
bool pay_server::restart()
{
    bool ok;
    {
        std::lock_guard<std::mutex> g(mu_);
        ok = listen_on(port_);
    }
    wake();
    return ok;
}

// Closes the descriptor and its TLS state only; the entry in inbuf_ is left to the caller.
void pay_server::drop(int fd, bool reset)
{
    if (reset) {
        // Linger with a time of zero makes close send a reset instead of an orderly end, so it has
        // to be set before the close.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    // SSL_free sends nothing: a TLS peer sees the stream end without close_notify.
    auto it = ssl_.find(fd);
    if (it != ssl_.end()) {
        SSL_free(static_cast<SSL *>(it->second));
        ssl_.erase(it);
    }
    close(fd);
}

// Bytewise writing pauses 1 ms after each byte so that the peer can meet partial frames. The loop
// waits meanwhile, with mu_ held.
void pay_server::write_all(int fd, const std::string &bytes, bool bytewise)
{
    SSL   *ssl  = ssl_.count(fd) ? static_cast<SSL *>(ssl_[fd]) : nullptr;
    size_t step = bytewise ? 1 : bytes.size();
    for (size_t off = 0; off < bytes.size(); off += step) {
        size_t n = std::min(step, bytes.size() - off);
        if (ssl != nullptr)
            SSL_write(ssl, bytes.data() + off, (int)n);
        else
            (void)!send(fd, bytes.data() + off, n, MSG_NOSIGNAL);
        if (bytewise)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Called with mu_ held.
void pay_server::handle_frame(int fd, uint64_t id, const std::string &body)
{
    // Recorded before any decision, so received() also lists PINGs and requests that get no
    // answer.
    received_.push_back({id, body});
    // After kill_at(3) two requests are answered as usual and the third resets every connection,
    // closes the listener and gets no reply. The test for 0 comes first so that the counter cannot
    // wrap.
    if (body != "PING" && kill_n_ != 0 && --kill_n_ == 0) {
        killed_ = true;
        for (auto &kv : inbuf_)
            out_.push_back({now_ms(), kv.first, "", false, true, true});
        if (lfd_ >= 0)
            out_.push_back({now_ms(), -lfd_ - 1, "", false, true}); // listener close marker
        return;
    }
    reply r;
    if (body == "PING") {
        r = ping_;
    } else {
        r          = default_;
        // If the decider returns false, its changes to r remain and count as the answer unless a
        // queued or scripted reply replaces them.
        bool found = decider_ && decider_(body, &r);
        // All keys are tried in the queue before any in the script, so a reply pushed for "admin"
        // beats one set for "admin merchinfo".
        for (const auto &k : script_keys(body)) {
            if (found)
                break;
            auto q = queue_.find(k);
            if (q != queue_.end() && !q->second.empty()) {
                r = q->second.front();
                q->second.erase(q->second.begin());
                found = true;
                break;
            }
        }
        for (const auto &k : script_keys(body)) {
            if (found)
                break;
            auto it = script_.find(k);
            if (it != script_.end()) {
                r     = it->second;
                found = true;
            }
        }
        // With hold(3), requests 1, 2 and 3 are answered together in the order 3, 2, 1, on the
        // connection of the last one. Only the body of a held reply counts; its delay and close
        // settings are not used. PINGs are not held.
        if (hold_n_ != 0) {
            held_.push_back({fd, framed(id, r.body)});
            if (held_.size() >= hold_n_) {
                std::string all;
                for (auto i = held_.rbegin(); i != held_.rend(); ++i)
                    all += i->second;
                out_.push_back({now_ms(), fd, all, false, false});
                held_.clear();
            }
            return;
        }
    }
    if (r.silent)
        return;
    // The connection is closed in place of an answer, whereas close_after below sends the answer
    // first.
    if (r.close) {
        out_.push_back({now_ms() + r.delay_ms, fd, "", false, true, r.reset});
        return;
    }
    out_.push_back({now_ms() + r.delay_ms, fd, r.before + framed(id, r.body) + r.after, r.bytewise, r.close_after,
                    r.reset});
}

void pay_server::run()
{
    // A peer that hangs up while OpenSSL writes to it must not end the
    // process: the write fails with EPIPE instead.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
        // Built anew each round, since connections and the listener come and go.
        std::vector<pollfd> pfds;
        pfds.push_back({wake_[0], POLLIN, 0});
        if (lfd_ >= 0)
            pfds.push_back({lfd_, POLLIN, 0});
        for (auto &kv : inbuf_)
            pfds.push_back({kv.first, POLLIN, 0});
        int64_t timeout = 1000;
        // The wait is cut to the earliest due entry: one due in 40 ms gives a timeout of 40, and
        // one overdue gives 0.
        for (auto &o : out_)
            timeout = std::min<int64_t>(timeout, std::max<int64_t>(0, o.due_ms - now_ms()));
        // Other threads can add output or change the script only while the lock is free here.
        lk.unlock();
        poll(pfds.data(), pfds.size(), (int)timeout);
        lk.lock();
        if (pfds[0].revents & POLLIN) {
            // One read takes up to 64 wake bytes, so many calls cost a single round.
            char b[64];
            (void)!read(wake_[0], b, sizeof(b));
        }
        // Due output.
        int64_t now = now_ms();
        for (size_t i = 0; i < out_.size();) {
            if (out_[i].due_ms > now) {
                i++;
                continue;
            }
            // Copied before the erase, which would leave a reference into out_ pointing at the
            // wrong entry.
            pending_out o = out_[i];
            out_.erase(out_.begin() + (long)i);
            if (o.fd < 0) {
                if (lfd_ == -o.fd - 1) {
                    close(lfd_);
                    lfd_ = -1;
                }
                continue;
            }
            // The connection may have closed after this entry was queued.
            if (!inbuf_.count(o.fd))
                continue;
            if (!o.bytes.empty())
                write_all(o.fd, o.bytes, o.bytewise);
            if (o.close) {
                drop(o.fd, o.reset);
                inbuf_.erase(o.fd);
            }
        }
        // These results date from before the output step, which may have closed some of the
        // descriptors; the checks of lfd_ and inbuf_ below skip those.
        for (size_t i = 1; i < pfds.size(); i++) {
            if (pfds[i].revents == 0)
                continue;
            int fd = pfds[i].fd;
            if (fd == lfd_) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                accepted_++;
                if (refuse_) {
                    close(c);
                    continue;
                }
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                if (sslctx_ != nullptr) {
                    // The handshake runs on the loop thread, so a client that connects and sends
                    // nothing could otherwise block the whole server. The limit also holds for
                    // later reads.
                    timeval tv{2, 0};
                    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(sslctx_));
                    SSL_set_fd(ssl, c);
                    if (SSL_accept(ssl) != 1) {
                        SSL_free(ssl);
                        close(c);
                        continue;
                    }
                    ssl_[c] = ssl;
                }
                // An entry in inbuf_ is what makes a connection count as open everywhere else, so
                // it is added only after the handshake has succeeded.
                inbuf_[c] = "";
                continue;
            }
            if (!inbuf_.count(fd))
                continue;
            char    buf[16384];
            ssize_t n;
            bool    closed = false;
            // OpenSSL may hold decrypted bytes that poll cannot see; they must be drained now or
            // they would wait until the peer sends more.
            do {
                if (ssl_.count(fd)) {
                    n = SSL_read(static_cast<SSL *>(ssl_[fd]), buf, sizeof(buf));
                } else {
                    n = recv(fd, buf, sizeof(buf), 0);
                }
                if (n <= 0) {
                    closed = true;
                    break;
                }
                inbuf_[fd].append(buf, (size_t)n);
            } while (ssl_.count(fd) && SSL_pending(static_cast<SSL *>(ssl_[fd])) > 0);
            std::string &in = inbuf_[fd];
            for (;;) {
                size_t etx = in.find('\x03');
                // An incomplete frame stays in the buffer until a later read completes it.
                if (in.empty() || in[0] != '\x02' || etx == std::string::npos)
                    break;
                size_t fs = in.find('\x1c');
                if (fs == std::string::npos || fs > etx)
                    break;
                // For STX "12" FS "PING" ETX, fs is 3 and etx is 8: the id is the 2 characters
                // from 1, the body the 4 from 4, and 9 bytes are erased.
                uint64_t    id   = std::strtoull(in.substr(1, fs - 1).c_str(), nullptr, 10);
                std::string body = in.substr(fs + 1, etx - fs - 1);
                in.erase(0, etx + 1);
                handle_frame(fd, id, body);
            }
            // Done after the frame loop, so complete frames still in the buffer are handled first.
            if (closed) {
                drop(fd);
                inbuf_.erase(fd);
            }
        }
    }
}

// ---- run-time PKI ----

namespace {

EVP_PKEY *new_key()
{
    return EVP_EC_gen("P-256");
}

// A null issuer makes the certificate self-signed, with its own name as issuer. The caller owns
// the result.
X509 *new_cert(EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer, const std::string &cn, bool ca)
{
    X509 *x = X509_new();
    // Versions count from 0, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string &val) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &v3, nid, val.c_str());
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        in_addr ip{};
        add(NID_subject_alt_name, (inet_pton(AF_INET, cn.c_str(), &ip) == 1 ? "IP:" : "DNS:") + cn);
    }
    // The signature covers all the fields, so it must come last.
    X509_sign(x, signer, EVP_sha256());
    return x;
}

void write_pem_cert(const std::string &path, X509 *x)
{
    FILE *f = fopen(path.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
}

} // namespace

// Creates a new directory with a CA and a server certificate signed by it. The CA's own key is
// never written out, and ca_dir holds just the CA certificate, apart from the server's files.
test_pki::test_pki(const std::string &server_name)
{
    char tmpl[] = "/tmp/zv_pki_XXXXXX";
    // mkdtemp replaces the X characters in tmpl, which is why it is a writable array.
    dir         = mkdtemp(tmpl);
    ca_dir      = dir + "/ca";
    std::filesystem::create_directory(ca_dir);
    ca_file   = ca_dir + "/ca.pem";
    cert_file = dir + "/server.pem";
    key_file  = dir + "/server.key";
    EVP_PKEY *cakey = new_key();
    X509     *ca    = new_cert(cakey, cakey, nullptr, "Test CA " + server_name, true);
    EVP_PKEY *key   = new_key();
    X509     *crt   = new_cert(key, cakey, ca, server_name, false);
    write_pem_cert(ca_file, ca);
    write_pem_cert(cert_file, crt);
    FILE *f = fopen(key_file.c_str(), "w");
    // No cipher is given, so the key is stored unencrypted and can be loaded without a passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(ca);
    X509_free(crt);
    EVP_PKEY_free(cakey);
    EVP_PKEY_free(key);
}

test_pki::~test_pki()
{
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace sim
