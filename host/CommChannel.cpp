/*
 * Gives the channel record's virtual destructor its single out-of-line definition.
 */
#include "CommChannel.h"

CCommChannel::~CCommChannel() = default;
