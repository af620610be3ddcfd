#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

namespace kivo_test {

// Makes every draw from the OpenSSL generator fail while it lives (this thread's tests only
// run one at a time, so the process-wide switch is harmless).
class failing_random {
public:
    // The previous method is fetched (which sets up the default one) before it is replaced;
    // putting RAND_OpenSSL() back without that leaks at OpenSSL's exit clean-up.
    failing_random() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&method_); }
    ~failing_random() { RAND_set_rand_method(saved_); }
    failing_random(const failing_random&) = delete;
    failing_random& operator=(const failing_random&) = delete;

private:
    static int fail(unsigned char*, int) { return 0; }
    static int status() { return 0; }
    const RAND_METHOD* saved_;
    RAND_METHOD method_{nullptr, &fail, nullptr, nullptr, &fail, &status};
};

}  // namespace kivo_test
