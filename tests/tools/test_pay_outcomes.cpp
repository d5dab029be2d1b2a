// The simulated payment server's scripted outcomes, spoken to over a plain
// TCP connection in the server's framing (STX id FS body ETX).
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Sends one framed request; the answer's body, or "<none>" when nothing
// came within wait_ms, or "<closed>".
std::string ask(uint16_t port, const std::string &body, int wait_ms = 3000)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return "<closed>";
    }
    const std::string frame = std::string(1, '\x02') + "7" + '\x1c' + body + '\x03';
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        close(fd);
        return "<closed>";
    }
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) {
            close(fd);
            return "<none>";
        }
        char    buf[512];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            close(fd);
            return "<closed>";
        }
        got.append(buf, static_cast<size_t>(n));
        size_t etx = got.find('\x03');
        if (etx != std::string::npos) {
            close(fd);
            size_t fs = got.find('\x1c');
            return got.substr(fs + 1, etx - fs - 1);
        }
    }
}

} // namespace

TEST(PayOutcomes, TransactionsAnsweredByTheOutcome)
{
    const std::string approved1 =
        "code=AUTH\nphard_code=SUCCESS\nmsoft_code=INT_SUCCESS\nverbiage=APPROVED\nauth=T00001\nbatch=1\nttid=1001\n";
    const std::string declined = "code=DENY\nphard_code=DECLINE\nmsoft_code=INT_SUCCESS\nverbiage=";
    struct row {
        const char *outcome;
        const char *request;
        std::string answer;
    };
    const row rows[] = {
        {"approve", "action=sale\namount=10.00", approved1},
        {"decline", "action=sale\namount=10.00", declined + "DECLINED\n"},
        {"decline-amount", "action=sale\namount=99.99", approved1},
        {"decline-amount", "action=sale\namount=100", declined + "DECLINED - OVER LIMIT\n"},
        {"pin-required", "action=sale\namount=1.00", declined + "PIN REQUIRED\n"},
        {"wrong-pin", "action=sale\namount=1.00", declined + "INCORRECT PIN\n"},
        {"silent", "action=sale\namount=1.00", "<none>"},
        {"down", "action=sale\namount=1.00", "<closed>"},
        // Administration is answered whatever the outcome (but down).
        {"decline", "action=chkpwd\nusername=u", "code=AUTH\nverbiage=User authenticated"},
        {"silent", "action=termload\ntermload=binranges", "4::VISA;51-55:16:MC"},
        // The card deny-list lookup: an empty list, so the card is not on it.
        {"approve", "action=admin\nadmin=carddenylist\ncarddenylist=list\ntimeout=2", "cardhash,reason\r\n"},
        {"silent", "action=admin\nadmin=carddenylist\ncarddenylist=list\ntimeout=2", "cardhash,reason\r\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.outcome) + ": " + r.request);
        sim::pay_server srv;
        ASSERT_TRUE(sim::apply_pay_outcome(srv, r.outcome));
        EXPECT_EQ(ask(srv.port(), r.request, r.answer == "<none>" ? 300 : 3000), r.answer);
    }
    sim::pay_server srv;
    EXPECT_FALSE(sim::apply_pay_outcome(srv, "approve-twice"));
}

// A card can be put on the deny list: the lookup then answers a row for it.
TEST(PayOutcomes, DenyListLookupListsEveryCardWhenAsked)
{
    sim::pay_server srv;
    ASSERT_TRUE(sim::apply_pay_outcome(srv, "approve"));
    sim::pay_deny_every_card(srv);
    const std::string a = ask(srv.port(), "action=admin\nadmin=carddenylist\ncarddenylist=list");
    EXPECT_EQ(a.rfind("cardhash,reason\r\n", 0), 0u) << a;
    EXPECT_GT(a.size(), std::string("cardhash,reason\r\n").size() + 2) << a;
}

// Each approval has an auth number and ttid of its own.
TEST(PayOutcomes, ApprovalsNumberedInTurn)
{
    sim::pay_server srv;
    ASSERT_TRUE(sim::apply_pay_outcome(srv, "approve"));
    EXPECT_NE(ask(srv.port(), "action=sale\namount=1").find("auth=T00001\nbatch=1\nttid=1001"), std::string::npos);
    EXPECT_NE(ask(srv.port(), "action=sale\namount=2").find("auth=T00002\nbatch=1\nttid=1002"), std::string::npos);
}
