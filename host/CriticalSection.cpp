/*
 * Supplies the observer's out-of-line destructor; the lock itself is defined elsewhere.
 */
#include "CriticalSection.h"

ICriticalSectionObserver::~ICriticalSectionObserver() = default;
