#!/usr/bin/env python3
"""The request list through aiohttp, at most LIMIT in flight, each answer
decoded, all written in list order as one indented JSON array.

    peer_aiohttp.py LIMIT REQUESTS.tsv OUTPUT.json
"""

import asyncio
import json
import sys

import aiohttp


async def run(limit, requests):
    results = [None] * len(requests)
    gate = asyncio.Semaphore(limit)
    connector = aiohttp.TCPConnector(limit=limit, limit_per_host=limit)
    timeout = aiohttp.ClientTimeout(total=None, sock_read=300)
    async with aiohttp.ClientSession(connector=connector,
                                     timeout=timeout) as session:

        async def one(index, method, url, body):
            options = {}
            if body:
                options = {"data": body.encode(),
                           "headers": {"Content-Type": "application/json"}}
            async with gate:
                async with session.request(method, url, **options) as answer:
                    text = await answer.read()
                    if not 200 <= answer.status < 300:
                        raise RuntimeError(f"element {index}: {answer.status}")
                    results[index] = json.loads(text)

        await asyncio.gather(*(one(i, *r) for i, r in enumerate(requests)))
    return results


def main():
    limit, requests_path, output_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(requests_path) as f:
        requests = [line.rstrip("\n").split("\t", 2) for line in f if line.strip()]
    results = asyncio.run(run(limit, requests))
    with open(output_path, "w") as out:
        json.dump(results, out, indent="\t", ensure_ascii=False)
        out.write("\n")


if __name__ == "__main__":
    main()
