#include "audio/VoiceReceiver.h"

#include "audio/OpusVoice.h"

#include "platform/AsyncSocket.h"
#include "platform/Prompter.h"

#include <QHostAddress>

#include <algorithm>
#include <vector>

namespace hvn {

void VoiceReceiver::ProcessPendingDataVoice(int error) {
    ctx_.Detail("PROCESSPENDINGDATAVOICE", QStringLiteral("Pending Data"));
    if (error != 0) {
        ctx_.host.Prompter().MessageBox(QStringLiteral("Invalid voice data being Presented"),
                                        QStringLiteral("ERROR"), MB_OK);
        return;
    }
    AsyncSocket* socket = ctx_.host.VoiceSocket();
    if (!socket) return;
    auto& lines = ctx_.host.Lines();
    std::vector<char> in(static_cast<size_t>(std::max(ctx_.bufferSize, 1)));
    uint8_t pcm[kDecodeRoom];

    for (int count = 0; count < kMaxPerNotification; ++count) {
        QHostAddress from;
        quint16 fromPort = 0;
        const int n = socket->ReceiveFrom(in.data(), static_cast<int>(in.size()), &from, &fromPort);
        if (n < 0) break;
        // Longer than the buffer: cut by the socket, so it is dropped whole.
        if (socket->LastError() == WSAEMSGSIZE) continue;

        const QString sender = from.toString();
        int line = 0;
        if (!lines[2].peerAddress.isEmpty() && sender == lines[2].peerAddress)
            line = 2;
        else if (!lines[1].peerAddress.isEmpty() && sender == lines[1].peerAddress)
            line = 1;
        if (line == 0) continue;  // no call of ours
        LineRecord& l = lines[static_cast<size_t>(line)];

        if (n == 1) {
            // The caller's port probe: its voice comes from, and goes to, this port.
            l.voicePort = fromPort;
            if (ctx_.Debugging()) {
                const QString text =
                    QStringLiteral("IP : Port set to %1 : %2").arg(l.peerAddress).arg(fromPort);
                DebugLog("PROCESSPENDINGDATAVOICE", text);
                ctx_.host.SetStatus(text);
            }
            return;
        }
        if (n == 0 || n == 2) continue;

        if ((ctx_.host.TalkHeld() && ctx_.HalfDuplex()) ||
            (!LineTakesVoice(lines[1]) && !LineTakesVoice(lines[2]))) {
            ctx_.Detail("PROCESSPENDINGDATAVOICE", QStringLiteral("Data ignored, we're talking"));
            continue;
        }

        if (ctx_.playQueue >= kMaxPlayQueue) {
            ctx_.Detail("PROCESSPENDINGDATAVOICE", QStringLiteral("Play queue full, data dropped"));
            continue;
        }

        const uint8_t* payload = reinterpret_cast<const uint8_t*>(in.data()) + 2;
        if (opus && opus->Wide()) {
            // The wideband path: the playout decodes in order, Opus conceals what is missing.
            const uint16_t seq = static_cast<uint16_t>(static_cast<uint8_t>(in[0]) |
                                                       (static_cast<uint8_t>(in[1]) << 8));
            l.receivedSequence = static_cast<int16_t>(seq);
            ctx_.diag->ShowPacketCount(QString::number(seq), line);
            if (ctx_.HalfDuplex() && ctx_.playQueue == 0 && ctx_.host.HandsFree()) {
                capture_.MicOff(0);
                playback_.SpeakerOn(0);
            }
            opus->Received(line, seq, payload, n - 2);
            continue;
        }
        // Decompress the payload: whole 65-byte blocks only, at most kDecodeRoom bytes out.
        // Without a decompression stream every datagram would raise the codec's three boxes.
        int decoded = kDecodeRoom;
        if (opus && opus->DecodeNarrow(line, payload, n - 2, pcm, &decoded)) {
            // An Opus payload, decoded at the original's rate.
        } else {
            if (!ctx_.codec || !ctx_.codec->CanDecompress()) continue;
            decoded = kDecodeRoom;
            ctx_.codec->Decompress(payload, n - 2, pcm, &decoded, line);
        }
        decoded = std::clamp(decoded, 0, kDecodeRoom);
        if (decoded == 0) continue;  // less than one block: nothing to play

        auto buffer = std::make_unique<WaveBuffer>();
        ctx_.Detail("PROCESSPENDINGDATAVOICE",
                    QStringLiteral("WaveHeader allocated at %1")
                        .arg(reinterpret_cast<quintptr>(buffer.get()), 0, 16));
        if (buffer->Init(static_cast<size_t>(decoded)) != kAudioOk) {
            ctx_.Detail("PROCESSPENDINGDATAVOICE",
                        QStringLiteral("Unable to init memory for play"));
            return;
        }
        std::copy(pcm, pcm + decoded, buffer->data);

        // The sender's sequence, 16 bits little-endian; 0 ends a talk spurt.
        const uint16_t seq =
            static_cast<uint16_t>(static_cast<uint8_t>(in[0]) | (static_cast<uint8_t>(in[1]) << 8));
        l.receivedSequence = static_cast<int16_t>(seq);
        ctx_.diag->ShowPacketCount(QString::number(seq), line);
        ctx_.diag->SetRemoteLevel(*std::max_element(pcm, pcm + decoded));

        // Half duplex: the other party talks, the microphone gives way to the speaker.
        if (ctx_.HalfDuplex() && ctx_.playQueue == 0 && ctx_.host.HandsFree()) {
            capture_.MicOff(0);
            playback_.SpeakerOn(0);
        }
        // Concealment or adaptive jitter: the playout orders and times the frames.
        if (playout && playout->Takes(line)) {
            playout->Received(line, seq, std::move(buffer));
            continue;
        }
        // Start of a talk spurt.
        if (ctx_.playQueue <= 0) {
            ctx_.host.SetRxLight(line, true);
            if (ctx_.settings().jitterDelay > 0) jitter_.StartPause();
        }
        ctx_.Detail("PROCESSPENDINGDATAVOICE",
                    QStringLiteral("Play position %1").arg(ctx_.wavestream->GetPosition()));
        // A stream that never drains (a continuous spurt) keeps whatever piled up in it: a burst
        // at the start of the call, or the pause after a drain in its middle. More than the
        // jitter delay queued: quiet datagrams give way, as much of them as is too much.
        if (ctx_.playQueue > 0 && VoicePlayout::Quiet(buffer->data, buffer->bufferLength)) {
            const int hold = (std::max(0, ctx_.settings().jitterDelay) + kHoldSlackMs) * 8;
            const int excess = playback_.Queued() - hold;
            if (excess > kHoldSlackMs * 8) {
                if (excess >= static_cast<int>(buffer->bufferLength)) continue;
                auto shorter = std::make_unique<WaveBuffer>();
                if (shorter->Init(buffer->bufferLength - static_cast<uint32_t>(excess)) != kAudioOk)
                    continue;
                std::copy(buffer->data, buffer->data + shorter->bufferLength, shorter->data);
                buffer = std::move(shorter);
            }
        }
        playback_.WriteReceived(std::move(buffer));
    }
}

}  // namespace hvn
