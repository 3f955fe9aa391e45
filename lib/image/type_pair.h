// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 fwpack tools team
// The pair of types that names an item, (main type, sub type), as a key of the hash maps that find
// an item by it (the item table's index, the configuration parser's test for a repeated pair).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

struct TypePair {
    std::string_view main, sub;
    bool operator==(const TypePair&) const = default;
};

struct TypePairHash {
    size_t operator()(const TypePair& p) const {
        const size_t h = std::hash<std::string_view>()(p.main);
        return h ^ (std::hash<std::string_view>()(p.sub) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    }
};
