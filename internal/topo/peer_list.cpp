// Peer lists kept as runs of their own peers and of peers that other lists share.
#include <algorithm>
#include <exception>

#include "topo/generator.h"

namespace tarnvelle::topo {

void PeerList::const_iterator::enter(size_t run) {
  run_ = run;
  if (run_ < l_->runs_.size()) {
    const auto& r = l_->runs_[run_];
    p_ = l_->data(r);
    stop_ = p_ + r.n;
  } else {
    p_ = stop_ = nullptr;
  }
}

PeerList::PeerList(std::initializer_list<Peer> peers) {
  for (const auto& p : peers) push_back(p);
}

const Peer& PeerList::operator[](size_t i) const {
  for (const auto& r : runs_) {
    if (i < r.n) return data(r)[i];
    i -= r.n;
  }
  std::terminate();  // out of range
}

void PeerList::push_back(Peer p) {
  own_.push_back(std::move(p));
  if (!runs_.empty() && !runs_.back().keep &&
      runs_.back().from + runs_.back().n == own_.size() - 1) {
    ++runs_.back().n;
  } else {
    runs_.push_back({nullptr, nullptr, own_.size() - 1, 1});
  }
  ++size_;
}

void PeerList::AppendShared(std::shared_ptr<const void> keep, const Peer* first, size_t n,
                            const std::string* json) {
  if (n == 0) return;
  if (auto* last = runs_.empty() ? nullptr : &runs_.back();
      last != nullptr && last->keep == keep && last->first + last->n == first &&
      (last->json ? last->json + last->n == json : json == nullptr)) {
    last->n += n;
  } else {
    runs_.push_back({std::move(keep), first, 0, n, json});
  }
  size_ += n;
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
    const Peer* p = head.data(r);
    const size_t n = std::min(r.n, left);
    left -= n;
    size_t done = 0;
    auto flush = [&](size_t upto) {
      if (upto == done) return;
      if (r.keep) {
        AppendShared(r.keep, p + done, upto - done, r.json ? r.json + done : nullptr);
      } else {
        for (size_t i = done; i < upto; ++i) push_back(p[i]);
      }
      done = upto;
    };
    for (size_t i = 0; i < n; ++i) {
      if (t < tail.size() && less(tail[t], p[i])) {
        flush(i);
        while (t < tail.size() && less(tail[t], p[i])) push_back(std::move(tail[t++]));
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
    own_ = std::move(flat);
    runs_ = {{nullptr, nullptr, 0, own_.size()}};
  }
  return own_;
}

bool PeerList::operator==(const PeerList& o) const {
  return made == o.made && size_ == o.size_ && std::equal(begin(), end(), o.begin());
}

}  // namespace tarnvelle::topo
