// Faults waiting for their turn: each fires once, at the nth request that
// matches it, and is then gone. The owner locks around every call.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

template <typename Fault> class CEmuFaultList {
public:
    void Add(const Fault& fault) { pending.emplace_back(fault, 0); }
    void Clear() { pending.clear(); }

    // Counts the request against every fault that matches it and hands out,
    // in the order they were added, those whose count reached their dwNth.
    template <typename Matches> std::vector<Fault> Due(Matches matches) {
        std::vector<Fault> due;
        for (auto it = pending.begin(); it != pending.end();) {
            if (matches(it->first) && ++it->second >= it->first.dwNth) {
                due.push_back(it->first);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        return due;
    }

private:
    std::vector<std::pair<Fault, std::uint32_t>> pending; // fault, matching requests seen
};
