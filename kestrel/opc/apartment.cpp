/*
 * Keeps each thread's current apartment in a thread_local pointer, which ApartmentScope swaps in
 * and later restores. Apartment::Post forwards work to the registered poster under a mutex until
 * Close clears it.
 */
#include "kestrel/opc/apartment.h"

#include <utility>

namespace kestrel {

namespace {
thread_local ApartmentPtr t_current;
}

Apartment::Apartment(PostWork post) : post_(std::move(post)), owner_(std::this_thread::get_id()) {}

bool Apartment::Post(Work w) {
    std::lock_guard lock(mutex_);
    if (closed_ || !post_) return false;
    post_(std::move(w));
    return true;
}

void Apartment::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    post_ = nullptr;
}

ApartmentPtr CurrentApartment() {
    return t_current;
}

ApartmentScope::ApartmentScope(PostWork post)
    : apartment_(std::make_shared<Apartment>(std::move(post))), previous_(t_current) {
    t_current = apartment_;
}

ApartmentScope::~ApartmentScope() {
    apartment_->Close();
    t_current = previous_;
}

void DeliverTo(const ApartmentPtr& apartment, Work w) {
    if (apartment) {
        apartment->Post(std::move(w));
    } else {
        // With no apartment the work runs at once on the caller's thread, but a closed apartment
        // drops it, since Post's false result is ignored here.
        w();
    }
}

}  // namespace kestrel
