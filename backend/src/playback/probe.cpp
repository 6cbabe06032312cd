#include "playback/probe.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace vidloom::playback {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json();
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The base command. "-show_entries stream=...,disposition" prints no disposition at all (disposition is a
// section of its own, not a field of the stream), so the cover-art flag is asked for as a section.
std::vector<std::string> base_args(const std::string& ffprobe) {
    return {ffprobe, "-v",  "error", "-show_entries", "stream=codec_type,codec_name:stream_disposition=attached_pic",
            "-of",   "json"};
}

// Feeds the start of a remote file to ffprobe: opened on the first pull, read in pieces until the end of
// the file or PIPE_LIMIT bytes.
class RemoteFeed {
public:
    RemoteFeed(sources::FileSource& fs, const std::string& rel_path) : fs_(fs), rel_path_(rel_path) {}

    size_t operator()(char* buffer, size_t size) {
        if (sent_ >= PIPE_LIMIT || done_) return 0;
        size_t got = 0;
        try {
            if (!stream_) stream_ = fs_.open(rel_path_);
            // read() may give less than asked before the end; only 0 is the end.
            while (got < size) {
                const size_t n = stream_->read(buffer + got, size - got);
                if (n == 0) {
                    done_ = true;
                    break;
                }
                got += n;
            }
        } catch (const std::exception& e) {
            // What ffprobe makes of a cut-off file says nothing about the file itself.
            broken_ = e.what();
            done_ = true;
        }
        sent_ += static_cast<int64_t>(got);
        return got;
    }

    const std::optional<std::string>& broken() const { return broken_; }

private:
    sources::FileSource& fs_;
    const std::string& rel_path_;
    std::unique_ptr<sources::ByteStream> stream_;
    int64_t sent_ = 0;
    bool done_ = false;
    std::optional<std::string> broken_;
};

}  // namespace

ordered_json CodecResult::to_json() const {
    ordered_json o;
    o["video"] = text_or_null(video);
    o["audio"] = text_or_null(audio);
    return o;
}

ordered_json Decision::to_json() const {
    ordered_json o;
    o["mode"] = mode;
    o["reason"] = reason;
    return o;
}

bool ffprobe_available(process::ExecutableLookup& executables, const MediaTools& tools) {
    return executables.find(tools.ffprobe).has_value();
}

std::optional<CodecResult> parse_codecs(std::string_view ffprobe_json) {
    const json data = json::parse(ffprobe_json, nullptr, false);
    if (data.is_discarded()) return std::nullopt;
    CodecResult out;
    if (!data.is_object()) return out;
    auto streams = data.find("streams");
    if (streams == data.end() || !streams->is_array()) return out;
    for (const json& stream : *streams) {
        if (!stream.is_object()) continue;
        auto type = stream.find("codec_type");
        auto name = stream.find("codec_name");
        if (type == stream.end() || !type->is_string() || name == stream.end() || !name->is_string()) continue;
        if (*type == "video" && !out.video) {
            bool cover = false;
            if (auto d = stream.find("disposition"); d != stream.end() && d->is_object()) {
                auto pic = d->find("attached_pic");
                cover = pic != d->end() && pic->is_number() && pic->get<double>() != 0;
            }
            if (!cover) out.video = name->get<std::string>();
        } else if (*type == "audio" && !out.audio) {
            out.audio = name->get<std::string>();
        }
    }
    return out;
}

namespace {

// One ffprobe run: its output, or nothing when the run says nothing about the file (it could not start, overran
// its limit, exited with an error, or the feed of a remote file broke).
std::optional<std::string> run_probe(const std::vector<std::string>& args, process::RunOptions options,
                                     std::chrono::milliseconds limit, const std::string& name,
                                     const RemoteFeed* feed = nullptr) {
    options.timeout = limit;
    options.stdout_limit = 16 * 1024 * 1024;
    const auto logger = log::get("probe");
    process::RunResult result;
    try {
        result = process::run(args, options);
    } catch (const process::ProcessError& e) {
        logger->warn("ffprobe could not run on {}: {}", name, e.what());
        return std::nullopt;
    }
    if (result.timed_out) {
        logger->warn("ffprobe timed out on {}", name);
        return std::nullopt;
    }
    if (feed && feed->broken()) {
        logger->warn("reading {} for ffprobe failed: {}", name, *feed->broken());
        return std::nullopt;
    }
    if (result.exit_code != 0) {
        logger->warn("ffprobe failed on {} (exit status {})", name, result.exit_code);
        return std::nullopt;
    }
    return std::move(result.out);
}

}  // namespace

std::optional<std::string> ffprobe_output(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    return run_probe(args, {}, limit, args.back());
}

std::optional<std::string> ffprobe_fed(std::vector<std::string> args, sources::FileSource& fs,
                                       const std::string& rel_path, std::chrono::milliseconds limit) {
    RemoteFeed feed(fs, rel_path);
    // The whole exchange, feeding included, stays within the limit: a source that stalls or an ffprobe that stops
    // reading cannot hold the request.
    args.insert(args.end(), {"-i", "pipe:0"});
    process::RunOptions options;
    options.stdin_feed = std::ref(feed);
    options.stdin_feed_chunk = PIPE_CHUNK;
    return run_probe(args, std::move(options), limit, rel_path, &feed);
}

CodecProbe run_codec_probe(process::ExecutableLookup& executables, const MediaTools& tools, sources::FileSource& fs,
                           const std::string& rel_path) {
    if (!ffprobe_available(executables, tools)) return {};
    std::vector<std::string> args = base_args(tools.ffprobe);
    std::optional<std::string> local;
    try {
        local = fs.local_path(rel_path);
    } catch (const std::exception&) {
        local.reset();
    }
    std::optional<std::string> out;
    if (local) {
        args.push_back(*local);
        out = ffprobe_output(args, tools.codecs_limit);
    } else {
        out = ffprobe_fed(std::move(args), fs, rel_path, tools.codecs_limit);
    }
    if (!out) return {std::nullopt, true};
    auto codecs = parse_codecs(*out);
    return {codecs, !codecs.has_value()};
}

std::optional<CodecResult> probe_codecs(process::ExecutableLookup& executables, const MediaTools& tools,
                                        sources::FileSource& fs, const std::string& rel_path) {
    return run_codec_probe(executables, tools, fs, rel_path).codecs;
}

Decision decide_playback(std::optional<std::string_view> container, std::optional<std::string_view> video_codec,
                         std::optional<std::string_view> audio_codec) {
    const std::string c = text::lower(container.value_or(""));
    if (!config::BROWSER_FRIENDLY_CONTAINERS.count(c))
        return {"hls", upper(c) + " container not supported by browsers"};
    const std::string v = text::lower(video_codec.value_or(""));
    if (!v.empty() && !config::BROWSER_VIDEO_CODECS.count(v)) return {"hls", v + " video not supported by browsers"};
    const std::string a = text::lower(audio_codec.value_or(""));
    if (!a.empty() && !config::BROWSER_AUDIO_CODECS.count(a)) return {"hls", a + " audio not supported by browsers"};
    return {"direct", "browser-compatible"};
}

}  // namespace vidloom::playback
