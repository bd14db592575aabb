// The WireGuard keys a node record may take.
//
// Enrolment and client export both write node records with a WireGuard key chosen outside the
// hub. The check here reads the store only and keeps no state; it is safe from several threads.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace tarnvelle::api {

// A WireGuard peer is known by its key alone: a key that another node (as its tunnel or chain-leg
// key) or a peer row already holds would replace that peer wherever both are listed, cutting the
// holder off. The record `name` itself is the one being replaced and may keep its key. `op`
// begins the texts of the refusal and of a store failure.
base::Status RefuseHeldKey(const db::DB& store, std::string_view key, std::string_view name,
                           std::string_view op = "enroll");

}  // namespace tarnvelle::api
