/*
 * Builds a command block around a data buffer, runs it through Execute and returns the outcome
 * together with the buffer. MakeCommand stores only a pointer into the caller's vector, so that
 * vector must stay alive and keep its size until Execute has returned.
 */
#pragma once
// Sending one command block straight through a pass-through, as the transport would.

#include "UScsiPassThrough.h"

#include <cstring>
#include <initializer_list>
#include <vector>

struct sSimSent {
    sScsiOutcome fOutcome;
    std::vector<uint8_t> fData;     // the whole buffer after the command

    uint8_t Status() const { return fOutcome.fTaskStatus; }
    // The whole of sense byte 2, flag bits included: 0x25 comes back as 0x25, not as key 5.
    uint8_t SenseKey() const { return fOutcome.fSense[2]; }
    uint8_t Asc() const { return fOutcome.fSense[12]; }
};

inline sScsiCommand MakeCommand(std::initializer_list<uint8_t> cdb, eDataDirection direction, std::vector<uint8_t>& buffer)
{
    sScsiCommand command;
    command.fCdbLength = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), command.fCdb);
    command.fDirection = direction;
    command.fBuffer = buffer.empty() ? nullptr : buffer.data();
    command.fLength = uint32_t(buffer.size());
    command.fTimeoutMs = 10000;
    return command;
}

// A read (or a command without data when length is 0).
inline sSimSent SendIn(IScsiPassThrough& device, std::initializer_list<uint8_t> cdb, uint32_t length)
{
    sSimSent sent;
    // The 0xA5 fill shows how far a transfer got: bytes the device never wrote still hold it.
    sent.fData.assign(length, 0xA5);
    const sScsiCommand command =
        MakeCommand(cdb, length ? eDataDirection::kFromDevice : eDataDirection::kNone, sent.fData);
    device.Execute(command, sent.fOutcome);
    return sent;
}

inline sSimSent SendOut(IScsiPassThrough& device, std::initializer_list<uint8_t> cdb, std::vector<uint8_t> data)
{
    sSimSent sent;
    sent.fData = std::move(data);
    const sScsiCommand command = MakeCommand(cdb, eDataDirection::kToDevice, sent.fData);
    device.Execute(command, sent.fOutcome);
    return sent;
}
