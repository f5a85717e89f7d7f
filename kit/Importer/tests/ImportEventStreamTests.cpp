/*
 * Checks the queue that carries import events from a sender to one consumer: it is bounded, keeps
 * order, and can be read by waiting, by polling or by draining. The waiting tests run the consumer
 * on another thread and end its wait through a stop token.
 */
#include "Importer/ImportEventStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace cobaltmere::importer {
namespace {

TEST(ImportEventStream, KeepsTheNewestWhenTheConsumerFallsBehind) {
    ImportEventStream stream;
    // Overfills by 44, so events 0 to 43 are discarded and 44 becomes the oldest one left.
    const std::int64_t sent = ImportEventStream::capacity + 44;
    for (std::int64_t i = 0; i < sent; ++i) stream.send(ImportEvent::started(i));
    const std::vector<ImportEvent> waiting = stream.drain();
    ASSERT_EQ(waiting.size(), ImportEventStream::capacity);
    EXPECT_EQ(waiting.front(), ImportEvent::started(44));
    EXPECT_EQ(waiting.back(), ImportEvent::started(sent - 1));
    EXPECT_EQ(stream.droppedCount(), 44);
    EXPECT_EQ(stream.tryNext(), std::nullopt);
}

TEST(ImportEventStream, DeliversInOrderToAWaitingConsumer) {
    ImportEventStream stream;
    std::stop_source stop;
    auto consumer = std::async(std::launch::async, [&] {
        std::vector<ImportEvent> received;
        while (received.size() < 3) {
            auto event = stream.next(stop.get_token());
            // An empty result means the wait was stopped; leaving the loop then lets the
            // comparison fail on a short list.
            if (!event) break;
            received.push_back(*event);
        }
        return received;
    });
    stream.send(ImportEvent::started(1));
    stream.send(ImportEvent::stage(ImportStage::discover, 1.0));
    stream.send(ImportEvent::bytes(1, 2));
    EXPECT_EQ(consumer.get(), (std::vector<ImportEvent>{ImportEvent::started(1),
                                                        ImportEvent::stage(ImportStage::discover, 1.0),
                                                        ImportEvent::bytes(1, 2)}));
}

TEST(ImportEventStream, AWaitingConsumerCanBeStopped) {
    ImportEventStream stream;
    std::stop_source stop;
    auto consumer = std::async(std::launch::async, [&] { return stream.next(stop.get_token()); });
    // Nothing was sent, so still waiting after 50 ms shows that next blocks on an empty stream.
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(consumer.get(), std::nullopt);

    // A stopped consumer leaves waiting events for a later read.
    stream.send(ImportEvent::started(5));
    // The token is already stopped, and that wins over an event that is ready. tryNext takes no
    // token and so finds the event still queued.
    EXPECT_EQ(stream.next(stop.get_token()), std::nullopt);
    EXPECT_EQ(stream.tryNext(), ImportEvent::started(5));
}

}  // namespace
}  // namespace cobaltmere::importer
