// Internal helpers of the Firebird wrapper: the client's master interface and the
// translation of its exceptions into fb::Error.
#pragma once

#include <firebird/Interface.h>

#include <string>

#include "firebird/fb_error.h"

namespace va::fb::detail {

Firebird::IMaster* Master();
Firebird::IUtil* Util();

// The text of a failed call's status, lines joined by "; ".
std::string StatusText(const Firebird::IStatus* status);
// The error codes of a failed call's status.
ErrorCodes StatusCodes(const Firebird::IStatus* status);

// Runs body with a fresh throwing status wrapper; client exceptions become fb::Error.
template <typename Body>
auto Call(Body&& body) {
    Firebird::ThrowStatusWrapper status(Master()->getStatus());
    struct Dispose {
        Firebird::ThrowStatusWrapper& status;
        ~Dispose() { status.dispose(); }
    } dispose{status};
    try {
        return body(&status);
    } catch (const Firebird::FbException& e) {
        throw Error(StatusText(e.getStatus()), StatusCodes(e.getStatus()));
    }
}

// An owned client object released (or disposed) when the owner goes.
template <typename T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Reset(); }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* Release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void Reset() {
        if (p_ == nullptr) return;
        if constexpr (std::is_base_of_v<Firebird::IReferenceCounted, T>) {
            p_->release();
        } else {
            p_->dispose();
        }
        p_ = nullptr;
    }

  private:
    T* p_ = nullptr;
};

}  // namespace va::fb::detail
