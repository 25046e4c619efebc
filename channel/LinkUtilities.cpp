// The byte utilities of the link format, as members of the channel class.
#include "link/ByteDoubling.h"
#include "link/Crc16.h"
#include "plugin/GPRS_SERIALAcq.h"

void CGPRS_SERIALAcq::AddExpendedByte(ByteBuffer& array, std::uint8_t value) {
    array = qvr::link::DoubleByte(array, value);
}

void CGPRS_SERIALAcq::RemoveExpendedByte(ByteBuffer& array, std::uint8_t value) {
    array = qvr::link::UndoubleByte(array, value);
}

// A length of 0 or less gives 0 without reading data.
std::uint16_t CGPRS_SERIALAcq::CalcCRC(const std::uint8_t* data, std::int32_t length) {
    return qvr::link::Crc16Arc(data, length);
}
