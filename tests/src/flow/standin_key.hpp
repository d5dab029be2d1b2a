// A standin public key made once per test program with the openssl command
// line (PEM text), for tests that write stored records.
#ifndef ZORVANE_TESTS_SRC_FLOW_STANDIN_KEY_HPP
#define ZORVANE_TESTS_SRC_FLOW_STANDIN_KEY_HPP

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace flowtest {

inline const std::string &standin_pubkey()
{
    static const std::string pem = [] {
        char tmpl[] = "/tmp/flow_standin_key_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        const std::string d  = tmpl;
        const int         rc = std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                    "/priv.pem 2>/dev/null && openssl pkey -in " + d + "/priv.pem -pubout -out " + d +
                                    "/pub.pem 2>/dev/null")
                                       .c_str());
        std::ifstream      f(d + "/pub.pem");
        std::ostringstream s;
        s << f.rdbuf();
        if (std::system(("rm -rf " + d).c_str()) != 0 || rc != 0)
            throw std::runtime_error("openssl key");
        return s.str();
    }();
    return pem;
}

// SQL that gives user 7 the key.
inline std::string standin_key_sql(int user = 7)
{
    return "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) VALUES (" +
           std::to_string(user) + ", '" + standin_pubkey() + "', 'KEY-9', 'rsa-aes', 0)";
}

} // namespace flowtest

#endif
