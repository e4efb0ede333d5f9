# Seeds of the exception-pattern fuzzer: an entry's URL pattern, its top-level pattern, a URL and
# a top-level URL, one a line.
import sys

seeds = {
    "site": b"*://*.tracker.example/script/*\n\nhttps://cdn.tracker.example/script/a.js\n",
    "toplevel": b"https://ads.example/*\nhttps://news.example/*\nhttps://ads.example/x\n"
                b"https://news.example/story\n",
    "allurls": b"<all_urls>\n\nhttp://a.example/\nhttps://b.example/\n",
}
for label, text in seeds.items():
    open(f"{sys.argv[1]}/fuzz_exception_patterns/{label}", "wb").write(text)
