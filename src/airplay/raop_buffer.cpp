// The reorder buffer of one RTP audio stream, and the AAC-ELD decoder behind it.
#include "airplay.h"
#include "internal/raop_rtp.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <fdk-aac/aacdecoder_lib.h>

namespace {

// Puts the packets of one audio stream back into sequence order and hands them out as PCM, or as
// raw payload when there is no decoder. raop_buffer_queue decodes a packet on arrival and keeps
// the result in the slot its sequence number picks; raop_buffer_dequeue empties slots in order
// from first_seqnum. raop_buffer_handle_resends reports the gaps in between, and raop_buffer_flush
// moves or forgets the position. They share the window from first_seqnum to last_seqnum and take
// no lock, so one thread at a time may use a buffer.
struct raop_decoder_s {
    HANDLE_AACDECODER handle = nullptr;
    int codec = 2;
};

// A raw AudioSpecificConfig: AAC-ELD, 44100 Hz, 2 channels, 480-sample frames.
const UCHAR kEldConfig[4] = {0xF8, 0xE8, 0x50, 0x00};

// Raw access units carry no header to configure from, so the decoder is set up from kEldConfig
// before any data. A failure after the open closes the handle and returns null.
raop_decoder_s* AACDecoderInit() {
    HANDLE_AACDECODER h = aacDecoder_Open(TT_MP4_RAW, 1);
    if (!h) {
        std::fprintf(stderr, "aacDecoder open faild!\n");
        return nullptr;
    }
    UCHAR config[4];
    // aacDecoder_ConfigRaw takes pointers to non-const bytes, hence a copy of the constant.
    std::memcpy(config, kEldConfig, sizeof config);
    UCHAR* configs[1] = {config};
    UINT lengths[1] = {sizeof config};
    if (aacDecoder_ConfigRaw(h, configs, lengths) != AAC_DEC_OK) {
        std::fprintf(stderr, "Unable to set configRaw\n");
        aacDecoder_Close(h);
        return nullptr;
    }
    const CStreamInfo* info = aacDecoder_GetStreamInfo(h);
    if (!info) {
        std::fprintf(stderr, "aacDecoder_GetStreamInfo failed!\n");
        aacDecoder_Close(h);
        return nullptr;
    }
    std::fprintf(stderr, "stream info: channel = %d\tsample_rate = %d\tframe_size = %d\taot = %d\tbitrate = %d\n",
                 info->channelConfig, info->aacSampleRate, info->aacSamplesPerFrame, info->aot, info->bitRate);
    auto* d = new (std::nothrow) raop_decoder_s;
    if (!d) {
        aacDecoder_Close(h);
        return nullptr;
    }
    d->handle = h;
    return d;
}

// Decodes one frame into out (room for outsize bytes); *outlen is 0 when the frame fails.
void AACDecoderDecode(raop_decoder_s* d, const unsigned char* in, int inlen, unsigned char* out, int outsize,
                      int* outlen) {
    *outlen = 0;
    UCHAR* buffers[1] = {const_cast<UCHAR*>(in)};
    const UINT sizes[1] = {UINT(inlen)};
    // Goes in as the bytes on offer and comes back as the bytes the decoder did not take.
    UINT valid = UINT(inlen);
    AAC_DECODER_ERROR err = aacDecoder_Fill(d->handle, buffers, sizes, &valid);
    if (err != AAC_DEC_OK) {
        std::fprintf(stderr, "Fill failed: %x\n", err);
        return;
    }
    // The output size is given in samples, so the slot is never written past.
    err = aacDecoder_DecodeFrame(d->handle, reinterpret_cast<INT_PCM*>(out), INT(outsize / int(sizeof(INT_PCM))), 0);
    if (err != AAC_DEC_OK) {
        if (err == AAC_DEC_NOT_ENOUGH_BITS) std::fprintf(stderr, "not enough\n");
        std::fprintf(stderr, "aacDecoder_DecodeFrame : 0x%x\n", err);
        // Drops what was left of this packet so the next one starts clean.
        UINT left = 0;
        aacDecoder_Fill(d->handle, buffers, sizes, &left);
        return;
    }
    const CStreamInfo* info = aacDecoder_GetStreamInfo(d->handle);
    // A 480-sample stereo frame of 16-bit samples gives 480 * 2 * 2 = 1920 bytes.
    const int bytes = info ? info->frameSize * info->numChannels * int(sizeof(INT_PCM)) : 0;
    *outlen = bytes > outsize ? outsize : bytes;
}

void AACDecoderClose(raop_decoder_s* d) {
    if (!d) return;
    aacDecoder_Close(d->handle);
    delete d;
}

// Sequence numbers compare by their signed 16-bit difference, so 0 follows 65535.
inline short seqdiff(unsigned short a, unsigned short b) { return static_cast<short>(static_cast<unsigned short>(a - b)); }

// One slot of the window. Numbers RAOP_BUFFER_LENGTH apart can share a slot, so filled says
// nothing about which packet is held until seqnum is compared too.
struct Entry {
    int filled = 0;
    unsigned char flags = 0;
    unsigned char type = 0;
    unsigned short seqnum = 0;
    unsigned int timestamp = 0;
    unsigned int ssrc = 0;
    int audio_buffer_size = RAOP_SLOT_SIZE;
    int audio_buffer_len = 0;
    // Points into raop_buffer_s::buffer; the entry does not own it.
    unsigned char* audio_buffer = nullptr;
};

}  // namespace

struct raop_buffer_s {
    raop_decoder_s* decoder = nullptr;
    // While 1, the next accepted packet sets both ends of the window.
    int is_empty = 1;
    // The next number to hand out. When last_seqnum is one below it, nothing is waiting.
    unsigned short first_seqnum = 0;
    unsigned short last_seqnum = 0;
    Entry entries[RAOP_BUFFER_LENGTH];
    int buffer_size = RAOP_BUFFER_LENGTH * RAOP_SLOT_SIZE;
    // Backing store of the slots. It must not be resized after init, because the entries keep
    // pointers into it.
    std::vector<unsigned char> buffer;
    std::vector<unsigned char> work;
};

// Returns null only when memory runs out. A decoder that cannot be opened is logged and leaves
// decoder null, which raop_buffer_has_decoder reveals.
raop_buffer_t* raop_buffer_init(RaopAudioType type) {
    auto* b = new (std::nothrow) raop_buffer_s;
    if (!b) return nullptr;
    try {
        b->buffer.assign(size_t(b->buffer_size), 0);
        b->work.assign(32768, 0);
    } catch (const std::bad_alloc&) {
        delete b;
        return nullptr;
    }
    for (int i = 0; i < RAOP_BUFFER_LENGTH; ++i) b->entries[i].audio_buffer = b->buffer.data() + i * RAOP_SLOT_SIZE;
    if (type == RAOP_AUDIO_PREVIEW) {
        b->decoder = AACDecoderInit();
        if (!b->decoder) std::fprintf(stderr, "AACDecoderInit failed\n");
    }
    return b;
}

int raop_buffer_has_decoder(raop_buffer_t* b) {
    assert(b);
    return b->decoder ? 1 : 0;
}

void raop_buffer_destroy(raop_buffer_t* b) {
    if (!b) return;
    AACDecoderClose(b->decoder);
    delete b;
}

// Returns 1 when the packet was stored, 0 when it is late or a duplicate, -1 when its length is
// out of range. A frame that fails to decode still counts as stored, with length 0.
int raop_buffer_queue(raop_buffer_t* b, const unsigned char* data, unsigned short datalen, int use_seqnum) {
    assert(b && data);
    // 12 bytes is the RTP header read below; 32768 is the size of work.
    if (datalen < 12 || datalen > 32768) return -1;
    // Big-endian: bytes 0x12 0x34 give 4660. Without use_seqnum the packet takes the next number
    // due.
    const unsigned short seqnum = use_seqnum ? static_cast<unsigned short>(data[2] << 8 | data[3]) : b->first_seqnum;
    if (!b->is_empty && seqdiff(seqnum, b->first_seqnum) < 0) return 0;
    // Too far ahead to fit the window: everything held is dropped and the window restarts here.
    // Setting last_seqnum to seqnum - 1 marks it as having nothing waiting, so the step at the end
    // can advance it to seqnum.
    if (seqdiff(seqnum, b->first_seqnum) >= RAOP_BUFFER_LENGTH) {
        for (Entry& e : b->entries) {
            e.filled = 0;
            e.audio_buffer_len = 0;
        }
        b->first_seqnum = seqnum;
        b->last_seqnum = static_cast<unsigned short>(seqnum - 1);
    }
    Entry& e = b->entries[seqnum % RAOP_BUFFER_LENGTH];
    if (e.filled && e.seqnum == seqnum) return 0;

    e.flags = data[0];
    e.type = data[1];
    e.seqnum = seqnum;
    e.timestamp = unsigned(data[4]) << 24 | unsigned(data[5]) << 16 | unsigned(data[6]) << 8 | data[7];
    e.ssrc = unsigned(data[8]) << 24 | unsigned(data[9]) << 16 | unsigned(data[10]) << 8 | data[11];
    e.filled = 1;
    const int payload = datalen - 12;
    if (b->decoder) {
        std::memcpy(b->work.data(), data + 12, size_t(payload));
        AACDecoderDecode(b->decoder, b->work.data(), payload, e.audio_buffer, e.audio_buffer_size, &e.audio_buffer_len);
    } else {
        // A raw payload keeps only what fits its slot.
        const int n = payload > e.audio_buffer_size ? e.audio_buffer_size : payload;
        std::memcpy(e.audio_buffer, data + 12, size_t(n));
        e.audio_buffer_len = n;
    }
    if (b->is_empty) {
        b->first_seqnum = b->last_seqnum = seqnum;
        b->is_empty = 0;
    }
    if (seqdiff(seqnum, b->last_seqnum) > 0) b->last_seqnum = seqnum;
    return 1;
}

// Returns the next packet's audio, or null when nothing is due. The pointer leads into the slot,
// so it must be used before that slot is queued into again. A non-null result can have length 0.
const void* raop_buffer_dequeue(raop_buffer_t* b, int* length, int no_resend) {
    assert(b && length);
    // With first 65534 and last 1 the difference is 3, so 4 numbers are in the window.
    const short buffered = seqdiff(b->last_seqnum, b->first_seqnum) + 1;
    if (b->is_empty || buffered <= 0) return nullptr;
    Entry& e = b->entries[b->first_seqnum % RAOP_BUFFER_LENGTH];
    // A missing packet is waited for while a resend may still fill it, but not once the window is
    // full; then it is given up so that playback moves on.
    if (!no_resend && !e.filled && buffered < RAOP_BUFFER_LENGTH) return nullptr;
    b->first_seqnum++;
    // first_seqnum has already moved on, so the number wanted is one less; the cast makes 0 - 1
    // come out as 65535.
    if (e.filled && e.seqnum == static_cast<unsigned short>(b->first_seqnum - 1)) {
        e.filled = 0;
        *length = e.audio_buffer_len;
        e.audio_buffer_len = 0;
        return e.audio_buffer;
    }
    // A lost packet becomes a slot of silence.
    e.filled = 0;
    std::memset(e.audio_buffer, 0, size_t(e.audio_buffer_size));
    *length = e.audio_buffer_size;
    return e.audio_buffer;
}

void raop_buffer_flush(raop_buffer_t* b, int next_seq) {
    assert(b);
    for (Entry& e : b->entries) {
        e.filled = 0;
        e.audio_buffer_len = 0;
    }
    // A valid number becomes the next one due: 0 gives first 0 and last 65535, an empty window.
    // Other values forget the position, and the next packet sets it.
    if (next_seq >= 0 && next_seq <= 0xffff) {
        b->first_seqnum = static_cast<unsigned short>(next_seq);
        b->last_seqnum = static_cast<unsigned short>(next_seq - 1);
    } else {
        b->is_empty = 1;
    }
}

// Reports each run of missing numbers with one call. With first 10, last 15 and 12, 13 and 15
// held, it calls back with (10, 2) and (14, 1). Nothing records what was asked for, so a gap still
// open is reported again on the next call.
void raop_buffer_handle_resends(raop_buffer_t* b, raop_resend_cb_t resend_cb, void* opaque) {
    assert(b && resend_cb);
    if (b->is_empty || seqdiff(b->first_seqnum, b->last_seqnum) >= 0) return;
    unsigned short seq = b->first_seqnum;
    while (seqdiff(seq, b->last_seqnum) < 0) {
        const Entry& e = b->entries[seq % RAOP_BUFFER_LENGTH];
        if (e.filled && e.seqnum == seq) {
            ++seq;
            continue;
        }
        unsigned short count = 1;
        while (seqdiff(static_cast<unsigned short>(seq + count), b->last_seqnum) < 0) {
            const Entry& n = b->entries[static_cast<unsigned short>(seq + count) % RAOP_BUFFER_LENGTH];
            if (n.filled && n.seqnum == static_cast<unsigned short>(seq + count)) break;
            ++count;
        }
        resend_cb(opaque, seq, count);
        seq = static_cast<unsigned short>(seq + count);
    }
}
