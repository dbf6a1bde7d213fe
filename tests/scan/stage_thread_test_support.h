// Helpers of the tests that run one stage thread of a scan job on real
// pipes: packet headers and page information as the stages send them, the
// packets read back from an output and checked against the ones wanted, and
// a job base that owns the device item and runs the thread's entry, aborting
// the job's pipes when the thread does not end by itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CScanner.h"
#include "PipePacket.h"
#include "pipe_test_support.h"

// Packet headers compare byte for byte and print field by field in test
// messages. Both stand in the global namespace, the header type's own, where
// the assertions look for them.
inline bool operator==(const PIPEPACKET_HEADER& a, const PIPEPACKET_HEADER& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline void PrintTo(const PIPEPACKET_HEADER& h, std::ostream* os) {
    *os << "{type " << h.dwType << ", media " << int{h.bMediaStatus} << ", size " << h.dwSize
        << ", effective " << h.dwEffectiveSize << ", status " << h.lStatusLong << ", message "
        << h.lMessageStatusLong << ", finished " << int{h.blJobFinished} << ", last " << int{h.blLastOfPage}
        << "}";
}

namespace stagetest {

using Bytes = std::vector<u8>;

inline const Device_Features kNoFeatures[] = {DF_END_OF_LIST};
inline constexpr u32 kAnyPayload = 64 * pipetest::MiB; // more than any packet the tests read back

// ---- packets ----

inline PIPEPACKET_HEADER Packet(u32 type, u32 size = 0, u8 media = 0, bool finished = false) {
    return MakePipePacketHeader(type, media, size, size, 0, 0, finished, false);
}

inline PIPEPACKET_HEADER Data(u32 size, u32 effective, bool last, u8 media = 0, i32 message = 0) {
    return MakePipePacketHeader(PIPEPACKET_TYPE_DATA, media, size, effective, 0, message, false, last);
}

// A page information payload; the restart interval and the quantisation
// tables carry values of their own, so that a rewrite that loses them shows.
inline Bytes PageInfo(u32 width, u32 height, u32 size, u32 bytesPerLine, u32 type) {
    PIPEPACKET_PAGEINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwImageWidth = width;
    info.dwImageHeight = height;
    info.dwImageSize = size;
    info.wJpegDRI = 0; // the test strips carry no restart markers
    info.dwBytesPerLine = bytesPerLine;
    info.dwImageType = type;
    for (u32 i = 0; i < kPipeQuantTableSize; ++i) {
        info.QuantTableLuma[i] = static_cast<u8>(i + 1);
        info.QuantTableChroma[i] = static_cast<u8>(200 - i);
    }
    const u8* bytes = reinterpret_cast<const u8*>(&info);
    return {bytes, bytes + sizeof info};
}

// ---- reading the outputs ----

// The packets read from an output.
struct Stream {
    std::vector<PIPEPACKET_HEADER> headers;
    std::vector<Bytes> payloads;
};

// Reads up to the job's last status packet; without wait only what is there.
inline Stream ReadStream(CExtPipe& pipe, bool wait = false) {
    Stream s;
    PIPEPACKET_HEADER h;
    while (ReadPipePacketHeader(&pipe, &h, kAnyPayload, wait)) {
        Bytes payload(h.dwSize);
        if (!(wait ? pipe.Read(h.dwSize, payload.data()) : pipe.ReadNoWait(h.dwSize, payload.data()))) {
            ADD_FAILURE() << "the payload of packet " << s.headers.size() << " is missing";
            break;
        }
        s.headers.push_back(h);
        s.payloads.push_back(std::move(payload));
        if (h.dwType == PIPEPACKET_TYPE_STATUS && h.blJobFinished != 0) {
            break;
        }
    }
    return s;
}

// Every byte the pipe holds.
inline Bytes AllBytes(CExtPipe& pipe) {
    Bytes v(static_cast<std::size_t>(pipe.DataSize()));
    EXPECT_TRUE(pipe.ReadNoWait(static_cast<u32>(v.size()), v.data()));
    return v;
}

inline void ExpectBytes(const Bytes& got, const Bytes& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << what << ": byte " << i << " differs";
            return;
        }
    }
}

struct Expected {
    PIPEPACKET_HEADER h;
    Bytes payload;
};

inline void ExpectStream(const Stream& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.headers.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.headers[i], want[i].h) << "packet " << i;
        ExpectBytes(got.payloads[i], want[i].payload, "payload of packet " + std::to_string(i));
    }
}

// Polls until pred holds (true) or the bound has passed (false).
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- the job ----

// A device item with a model for the host's and the device's parameters,
// and the thread that runs a stage's entry on it. The derived job owns the
// pipes: AbortAll ends every one of them, and its destructor calls Stop
// before they go, so that a thread still running never outlives them.
class StageThreadJob {
public:
    using ThreadBody = void* (*)(void*);

    StageThreadJob(const StageThreadJob&) = delete;
    StageThreadJob& operator=(const StageThreadJob&) = delete;

    SCANPARAMETER_UNION& Host() { return model.APScanParameter; }
    SCANPARAMETER_UNION& Device() { return model.FWScanParameter; }
    void Cancel() {
        TlCriticalSectionLock lock(&item.CancelCriticalSection);
        item.blCancel = 1;
    }
    // Writes a packet as the previous stage does.
    static void Send(CExtPipe& pipe, const PIPEPACKET_HEADER& h, const Bytes& payload = {}) {
        ASSERT_EQ(payload.size(), h.dwSize);
        ASSERT_TRUE(WritePipePacket(&pipe, h, payload.data()));
        if (IsEndOfPagePacket(h.dwType)) {
            pipe.IncreasePageCount();
        }
    }
    void Start(ThreadBody body) {
        thread = std::thread([this, body] {
            body(&item);
            ended = true;
        });
    }
    // True when the thread ended by itself within the bound; otherwise its
    // pipes are aborted so that it ends.
    bool Join(std::chrono::seconds bound = std::chrono::seconds(10)) {
        const bool byItself = WaitFor([this] { return ended.load(); }, bound);
        if (!byItself) {
            AbortAll();
        }
        thread.join();
        return byItself;
    }
    bool Run(ThreadBody body) {
        Start(body);
        return Join();
    }
    virtual void AbortAll() = 0;

    pipetest::MemoryItem item;
    CScanner model{kNoFeatures};

protected:
    explicit StageThreadJob(u32 transferSize) {
        EXPECT_TRUE(CreateTlCriticalSection(&item.CancelCriticalSection));
        item.pScanner = &model;
        item.dwTransferSize = transferSize;
    }
    virtual ~StageThreadJob() {
        item.pScanner = nullptr;
        DestroyTlCriticalSection(&item.CancelCriticalSection);
    }
    // Ends a thread still running by aborting the pipes.
    void Stop() {
        if (thread.joinable()) {
            AbortAll();
            thread.join();
        }
    }

private:
    std::thread thread;
    std::atomic<bool> ended{false};
};

} // namespace stagetest
