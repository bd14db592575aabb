// Peer lists kept as runs of their own peers and of peers that other lists share.
#include <algorithm>
#include <exception>
#include <utility>

#include "topo/generator.h"

namespace tarnvelle::topo {

void PeerList::const_iterator::enter(size_t run) {
  run_ = run;
  i_ = 0;
  p_ = run_ < l_->runs_.size() ? &l_->at(l_->runs_[run_], 0) : nullptr;
}

PeerList::PeerList(std::initializer_list<Peer> peers) {
  for (const auto& p : peers) push_back(p);
}

const Peer& PeerList::operator[](size_t i) const {
  for (const auto& r : runs_) {
    if (i < r.n) return at(r, i);
    i -= r.n;
  }
  std::terminate();  // out of range
}

void PeerList::append(run r) {
  if (r.n == 0) return;
  size_ += r.n;
  if (!runs_.empty()) {
    run& last = runs_.back();
    const bool joins =
        last.keep == r.keep &&
        (!r.keep  ? last.from + last.n == r.from
         : r.each ? last.each != nullptr && last.each + last.n == r.each &&
                        (last.each_json ? last.each_json + last.n == r.each_json
                                        : r.each_json == nullptr)
                  : last.each == nullptr && last.first + last.n == r.first &&
                        (last.json ? last.json + last.n == r.json : r.json == nullptr));
    if (joins) {
      last.n += r.n;
      return;
    }
  }
  runs_.push_back(std::move(r));
}

void PeerList::push_back(Peer p) {
  own_.push_back(std::move(p));
  append({.from = own_.size() - 1, .n = 1});
}

void PeerList::AppendShared(std::shared_ptr<const void> keep, const Peer* first, size_t n,
                            const std::string* json) {
  append({.keep = std::move(keep), .first = first, .n = n, .json = json});
}

void PeerList::AppendEach(std::shared_ptr<const void> keep, const Peer* const* each,
                          const std::string* const* each_json, size_t n) {
  append({.keep = std::move(keep), .each = each, .n = n, .each_json = each_json});
}

void PeerList::MergeByName(size_t from) {
  auto less = [](const Peer& a, const Peer& b) { return a.Name < b.Name; };
  if (from >= size_) return;
  auto tail_at = begin();
  std::advance(tail_at, from);
  if (std::is_sorted(tail_at, end(), less) &&
      (from == 0 || !less(*tail_at, std::as_const(*this)[from - 1]))) {
    return;  // already in place
  }
  Table tail(tail_at, end());
  std::stable_sort(tail.begin(), tail.end(), less);
  PeerList head = std::move(*this);
  clear();
  made = head.made;
  // Each peer of the tail goes after every peer of the head that is not named after it.
  size_t t = 0, left = from;
  for (const auto& r : head.runs_) {
    const size_t n = std::min(r.n, left);
    left -= n;
    size_t done = 0;
    auto flush = [&](size_t upto) {
      if (upto == done) return;
      if (r.keep) {
        run part = r;
        part.n = upto - done;
        if (part.each) {
          part.each += done;
          if (part.each_json) part.each_json += done;
        } else {
          part.first += done;
          if (part.json) part.json += done;
        }
        append(std::move(part));
      } else {
        for (size_t i = done; i < upto; ++i) push_back(head.at(r, i));
      }
      done = upto;
    };
    for (size_t i = 0; i < n; ++i) {
      if (t < tail.size() && less(tail[t], head.at(r, i))) {
        flush(i);
        while (t < tail.size() && less(tail[t], head.at(r, i))) push_back(std::move(tail[t++]));
      }
    }
    flush(n);
  }
  while (t < tail.size()) push_back(std::move(tail[t++]));
}

void PeerList::clear() {
  runs_.clear();
  own_.clear();
  size_ = 0;
}

PeerList::Table& PeerList::Own() {
  const bool own_whole =
      runs_.empty() || (runs_.size() == 1 && !runs_[0].keep && runs_[0].n == own_.size());
  if (!own_whole) {
    Table flat(begin(), end());
    clear();
    for (auto& p : flat) push_back(std::move(p));
  }
  return own_;
}

bool PeerList::operator==(const PeerList& o) const {
  return made == o.made && size_ == o.size_ && std::equal(begin(), end(), o.begin());
}

}  // namespace tarnvelle::topo
