// A peer that answers echo requests itself, in a namespace whose kernel was
// told to ignore them, and can answer the way a faulty peer would. It also
// remembers the IP settings of the last request it saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "support/network_namespaces.h"

namespace tavrel::testing {

enum class echo_answer {
    faithful,              // the request's data, as a peer should
    altered_data,          // same length, one byte changed
    short_data,            // one byte less
    long_data,             // one byte more
    wrong_sequence_only,   // faithful data under another sequence number
    wrong_sequence_first,  // the wrong-sequence reply, then the faithful one
    other_source_only,     // faithful, but sent from another address (10.200.2.77)
};

struct seen_request {
    uint8_t ttl = 0;
    uint8_t tos = 0;
    bool dont_fragment = false;
    size_t data_size = 0;
};

class echo_responder {
public:
    // Silences the kernel's echo replies in `where` and answers every request:
    // faithfully when it carries identifier `faithful_identifier` (another
    // pinger's), otherwise as `answer`, after `delay_ms`.
    echo_responder(const network_namespace& where, echo_answer answer, uint16_t faithful_identifier,
                   int delay_ms);
    ~echo_responder();
    echo_responder(const echo_responder&) = delete;
    echo_responder& operator=(const echo_responder&) = delete;

    bool ok() const { return ok_; }
    // Faithful answers given to the other pinger so far.
    int answered_other_pinger() const { return answered_other_.load(); }
    seen_request last_request() const;

private:
    void serve(std::promise<bool>* ready);

    const network_namespace& where_;
    echo_answer answer_;
    uint16_t faithful_identifier_;
    int delay_ms_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_other_{0};
    mutable std::mutex lock_;
    seen_request last_;
    std::thread thread_;
};

}  // namespace tavrel::testing
