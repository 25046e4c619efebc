/*
 * Gives the command's virtual destructor its single out-of-line definition.
 */
#include "Command.h"

CQVRCommand::~CQVRCommand() = default;
