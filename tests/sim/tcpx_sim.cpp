// Simulated TCPX PIN pad and VEGA kernel (see tcpx_sim.hpp).
#include "sim/tcpx_sim.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace tcpx {

namespace {

char c6(unsigned v) { return static_cast<char>(0x40 | (v & 0x3F)); }

std::string be16(size_t v)
{
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string name12(const std::string &n)
{
    std::string s = n.substr(0, 12);
    s.resize(12, '\0');
    return s;
}

unsigned u8(char c) { return static_cast<unsigned char>(c); }

} // namespace

std::string p16_encode(const std::string &b)
{
    std::string out;
    size_t      i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        unsigned x = (u8(b[i]) << 16) | (u8(b[i + 1]) << 8) | u8(b[i + 2]);
        out += c6(x >> 18);
        out += c6(x >> 12);
        out += c6(x >> 6);
        out += c6(x);
    }
    size_t left = b.size() - i;
    if (left == 0 && !b.empty()) {
        out += '@';
    } else if (left == 1) {
        out += c6(u8(b[i]) >> 2);
        out += c6((u8(b[i]) & 0x03) << 4);
    } else if (left == 2) {
        out += c6(u8(b[i]) >> 2);
        out += c6(((u8(b[i]) & 0x03) << 4) | (u8(b[i + 1]) >> 4));
        out += c6((u8(b[i + 1]) & 0x0F) << 2);
    }
    return out;
}

std::string p16_decode(const std::string &t)
{
    std::string out;
    size_t      i = 0;
    while (t.size() - i >= 2) {
        unsigned a = u8(t[i]) & 0x3F, b = u8(t[i + 1]) & 0x3F;
        out += static_cast<char>(((a << 2) | (b >> 4)) & 0xFF);
        if (t.size() - i < 3)
            break;
        unsigned c = u8(t[i + 2]) & 0x3F;
        out += static_cast<char>(((b << 4) | (c >> 2)) & 0xFF);
        if (t.size() - i < 4)
            break;
        unsigned d = u8(t[i + 3]) & 0x3F;
        out += static_cast<char>(((c << 6) | d) & 0xFF);
        i += 4;
    }
    // A tail group's padding bits yield no byte: drop what the length says
    // was never there (2 chars: 1 byte, 3 chars: 2 bytes, lone "@": none).
    size_t groups = t.size() / 4, rest = t.size() % 4;
    size_t want   = groups * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
    if (out.size() > want)
        out.resize(want);
    return out;
}

std::string vega_emv(int seq, int status, int scode, int rcode, const std::string &data)
{
    std::string body;
    body += static_cast<char>(4);
    body += static_cast<char>(seq & 0xFF);
    body += static_cast<char>(status);
    body += static_cast<char>(1);
    body += name12("VEGA");
    body += name12("ZORVANE");
    body += static_cast<char>(scode);
    body += static_cast<char>(rcode);
    body += static_cast<char>(data.size() & 0xFF);
    body += static_cast<char>((data.size() >> 8) & 0xFF);
    body += data;
    return be16(body.size()) + body;
}

std::string vega_ack(int seq) { return be16(2) + std::string{static_cast<char>(5), static_cast<char>(seq & 0xFF)}; }

std::string vega_nak(int seq, int reason)
{
    std::string body;
    body += static_cast<char>(6);
    body += static_cast<char>(seq & 0xFF);
    body += static_cast<char>(reason);
    body += static_cast<char>(1);
    body += name12("VEGA") + name12("ZORVANE");
    return be16(body.size()) + body;
}

std::string vega_session_reply(int type, int status)
{
    std::string body;
    body += static_cast<char>(type);
    body += static_cast<char>(status);
    body += static_cast<char>(1);
    body += name12("VEGA") + name12("ZORVANE");
    return be16(body.size()) + body;
}

std::string vega_tlv(unsigned tag, const std::string &value)
{
    return be16(tag) + be16(value.size()) + value;
}

std::string card_reply(int reader, int status, const std::string &data)
{
    std::string body;
    body += static_cast<char>(reader);
    body += static_cast<char>(status);
    body += data;
    return be16(body.size()) + body;
}

bool parse_vega(const std::string &b, vega_msg *m)
{
    *m     = vega_msg{};
    m->raw = b;
    if (b.size() < 4 || ((u8(b[0]) << 8) | u8(b[1])) != b.size() - 2)
        return false;
    m->type = u8(b[2]);
    m->seq  = u8(b[3]);
    if (m->type == 5)
        return true;
    if (m->type == 2 || m->type == 3 || m->type == 16) {
        m->status = u8(b[3]);
        return b.size() >= 29;
    }
    if (b.size() < 30)
        return false;
    m->status  = u8(b[4]);
    m->version = u8(b[5]);
    if (m->type != 4)
        return true;
    if (b.size() < 34)
        return false;
    m->scode  = u8(b[30]);
    m->rcode  = u8(b[31]);
    size_t n  = u8(b[32]) | (u8(b[33]) << 8);
    if (n != b.size() - 34)
        return false;
    m->data = b.substr(34);
    return true;
}

std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       out;
    for (char c : bytes) {
        out += d[u8(c) >> 4];
        out += d[u8(c) & 0x0F];
    }
    return out;
}

std::string unhex(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i + 1 < t.size(); i += 2)
        out += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace tcpx

namespace {
enum fault_kind { f_drop = 1, f_nak, f_offset, f_prev_first, f_dup_answer };
}

tcpx_terminal::tcpx_terminal(std::unique_ptr<peer_link> link, tcpx_profile profile)
    : peer_(std::move(link)), prof_(std::move(profile))
{
    peer_.set_auto_accept(true);
    peer_.on_frame([this](dev_peer &, const std::string &payload) { on_message(payload); });
}

tcpx_terminal::~tcpx_terminal() { peer_.stop(); }

void tcpx_terminal::script_reply(const std::string &id, std::vector<std::string> payloads)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    scripted_[id].push_back(std::move(payloads));
}

void tcpx_terminal::set_key(char key)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    key_ = key;
}

void tcpx_terminal::set_input(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    input_ = text;
}

void tcpx_terminal::set_menu_answer(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    menu_ = text;
}

void tcpx_terminal::set_session_status(std::deque<int> statuses)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    session_status_ = std::move(statuses);
}

void tcpx_terminal::set_session_open(bool open)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    open_ = open;
}

void tcpx_terminal::drop_requests(int scode, int count)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_drop, scode, count});
}

void tcpx_terminal::nak_request(int scode, int reason)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_nak, scode, reason});
}

void tcpx_terminal::ack_with_offset(int scode, int offset)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_offset, scode, offset});
}

void tcpx_terminal::ack_previous_first(int scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_prev_first, scode, 1});
}

void tcpx_terminal::duplicate_answer(int scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_dup_answer, scode, 1});
}

void tcpx_terminal::set_version_data(const std::string &data)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    version_extra_ = data;
}

void tcpx_terminal::set_close_tags(const std::string &tlv)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    close_tags_     = tlv;
    close_tags_set_ = true;
}

void tcpx_terminal::send_kernel(int scode, int rcode, const std::string &data, bool twice)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::string m = tcpx::vega_emv(kout_, 0, scode, rcode, data);
    kout_         = (kout_ + 1) & 0xFF;
    send_vega(m);
    if (twice)
        send_vega(m);
}

std::vector<tcpx_terminal::message> tcpx_terminal::messages()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return msgs_;
}

std::vector<tcpx_terminal::message> tcpx_terminal::messages(const std::string &id)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<message>                  out;
    for (const auto &m : msgs_)
        if (m.id == id)
            out.push_back(m);
    return out;
}

std::vector<tcpx::vega_msg> tcpx_terminal::kernel_in()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return kin_;
}

size_t tcpx_terminal::processed(int scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return processed_[scode];
}

std::vector<int> tcpx_terminal::acks_from_host()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return acks_;
}

bool tcpx_terminal::session_open()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return open_;
}

std::string tcpx_terminal::loadid()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return prof_.loadid;
}

void tcpx_terminal::send(const std::string &id, const std::string &data)
{
    if (id == "F0" || id == "F1")
        peer_.write_frame(id + "." + tcpx::p16_encode(data));
    else
        peer_.write_frame(id + "." + data);
}

void tcpx_terminal::send_vega(const std::string &bytes) { send("F1", bytes); }

void tcpx_terminal::on_message(const std::string &payload)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (payload.size() < 3 || payload[2] != '.')
        return;
    std::string id   = payload.substr(0, 2);
    std::string data = payload.substr(3);
    if (id == "F0" || id == "F1")
        data = tcpx::p16_decode(data);
    msgs_.push_back({id, data});
    auto it = scripted_.find(id);
    if (it != scripted_.end() && !it->second.empty()) {
        auto replies = it->second.front();
        it->second.pop_front();
        for (const auto &r : replies)
            if (!r.empty())
                peer_.write_frame(r);
        return;
    }
    handle(id, data);
}

void tcpx_terminal::handle(const std::string &id, const std::string &data)
{
    auto starts = [&](const char *p) { return data.rfind(p, 0) == 0; };
    if (id == "5D") {
        if (starts("0")) {
            std::string d = "TPX/" + prof_.appver + "/";
            d.resize(26, 'X');
            send("5D", "0" + d + prof_.key_mode);
        } else if (starts("5")) {
            send("5D", std::string("05") + (prof_.contactless ? "C" : "N"));
        } else if (starts("3")) {
            send("5D", "03" + prof_.model);
        } else {
            send("5D", "1");
        }
    } else if (id == "51") {
        std::string s = prof_.serial;
        s.resize(16, ' ');
        send("51", "0S" + s);
    } else if (id == "60") {
        if (starts("0")) {
            if (prof_.loadid.empty()) {
                send("60", "1");
            } else {
                std::string d = prof_.loadid;
                d.resize(300, '\0');
                send("60", "0" + d);
            }
        } else if (starts("1")) {
            std::string d = data.substr(1);
            d             = d.substr(0, d.find('\0'));
            prof_.loadid  = d;
            send("60", "0");
        } else {
            prof_.loadid.clear();
            send("60", "0");
        }
    } else if (id == "6T") {
        send("6T", data.size() == 15 && starts("1") ? "0" : "1");
    } else if (id == "6U") {
        int n = data.size() >= 3 ? std::stoi(data.substr(1, 2), nullptr, 16) : -1;
        send("6U", prof_.images.count(n) != 0 ? "0" : "3");
    } else if (id == "58") {
        if (starts("A"))
            send("58", std::string("0") + key_);
        else
            send("58", "0");
    } else if (id == "56") {
        send("56", "0");
    } else if (id == "68") {
        send("68", "0" + input_);
    } else if (id == "6C") {
        send("6C", "0" + menu_);
    } else if (id == "50") {
        send("50", "0");
    } else if (id == "ER") {
        send("ER", "0");
        open_ = false;
        peer_.after(50, [](dev_peer &p) { p.link().drop(); });
    } else if (id == "F0") {
        if (data.size() >= 6)
            send("F0", tcpx::card_reply(static_cast<unsigned char>(data[2]), 0, ""));
    } else if (id == "F1") {
        kernel(data);
    } else {
        send(id, "1");
    }
}

void tcpx_terminal::kernel(const std::string &bytes)
{
    tcpx::vega_msg m;
    if (!tcpx::parse_vega(bytes, &m))
        return;
    kin_.push_back(m);
    if (m.type == 5 || m.type == 6) {
        acks_.push_back(m.seq);
        return;
    }
    if (m.type == 2 || m.type == 3 || m.type == 16) {
        int st = 0;
        if (m.type == 2) {
            if (!session_status_.empty()) {
                st = session_status_.front();
                session_status_.pop_front();
            } else {
                st = open_ ? 7 : 0;
            }
            if (st == 0) {
                open_          = true;
                kout_          = 0;
                last_host_seq_ = -1;
            }
        } else if (m.type == 3) {
            st = open_ ? 0 : 3;
            if (open_ && close_tags_set_) {
                send_vega(tcpx::vega_emv(kout_, 4, 255, 255, close_tags_));
                kout_           = (kout_ + 1) & 0xFF;
                close_tags_set_ = false;
            }
            open_ = false;
        }
        send_vega(tcpx::vega_session_reply(m.type, st));
        return;
    }
    if (m.type != 4)
        return;

    // The first matching fault for this service code, used up as it goes.
    fault *f = nullptr;
    for (auto &x : faults_) {
        if (x.n != 0 && (x.scode < 0 || x.scode == m.scode)) {
            f = &x;
            break;
        }
    }
    if (f != nullptr && f->kind == f_drop) {
        f->n--;
        return;
    }
    if (f != nullptr && f->kind == f_nak) {
        send_vega(tcpx::vega_nak(m.seq, f->n));
        f->n = 0;
        return;
    }
    if (f != nullptr && f->kind == f_offset) {
        send_vega(tcpx::vega_ack(m.seq + f->n));
        f->n = 0;
        return;
    }
    if (f != nullptr && f->kind == f_prev_first) {
        send_vega(tcpx::vega_ack(m.seq - 1));
        f->n = 0;
    }
    send_vega(tcpx::vega_ack(m.seq));
    if (m.seq == last_host_seq_)
        return; // a resend of a request already taken: ACKed again only
    last_host_seq_ = m.seq;
    processed_[m.scode]++;
    bool twice = false;
    if (f != nullptr && f->kind == f_dup_answer) {
        twice = true;
        f->n  = 0;
    }
    std::string answer;
    if (m.scode == 19) {
        std::string d = prof_.kernel + "0000000000" + version_extra_;
        answer        = tcpx::vega_emv(kout_, 0, 19, 1, d);
    } else if (m.scode == 17) {
        return;
    } else {
        answer = tcpx::vega_emv(kout_, 0, m.scode, 171, "");
    }
    kout_ = (kout_ + 1) & 0xFF;
    send_vega(answer);
    if (twice)
        send_vega(answer);
}

} // namespace sim
