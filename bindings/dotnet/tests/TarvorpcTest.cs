// Checks the C# binding against a running tarvo-service: TarvorpcTest <service address>
// <address where nothing listens> <long address the catalog holds for kind 2 number 6>
// <tarvorpc.h> <a service with another envelope key>; or, with no service,
// TarvorpcTest --cancel-in-flight <free loopback address>: a cancel from another
// thread stops a call that waits for its answer there.
// Prints one line per case and exits 1 when any fails.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using Tarvorpc;

internal static class TarvorpcTest
{
    private static int failures;

    private static void Check(string name, Func<bool> test)
    {
        bool ok;
        string detail = "";
        try
        {
            ok = test();
        }
        catch (Exception e)
        {
            ok = false;
            detail = ": " + e.GetType().Name + ": " + e.Message;
        }
        Console.WriteLine((ok ? "ok   " : "FAIL ") + name + detail);
        if (!ok)
            failures++;
    }

    private static TarvorpcException Thrown(Action call)
    {
        try
        {
            call();
        }
        catch (TarvorpcException e)
        {
            return e;
        }
        return null;
    }

    // Runs `calls` calls of `call(thread, i)` on each of `threads` threads at once; true
    // when every one returned true.
    private static bool EveryCallHolds(int threads, int calls, Func<int, int, bool> call)
    {
        bool all = true;
        var started = new List<Thread>();
        for (int t = 0; t < threads; t++)
        {
            int id = t;
            var thread = new Thread(() =>
            {
                for (int i = 0; i < calls; i++)
                {
                    if (!call(id, i))
                        all = false;
                }
            });
            started.Add(thread);
            thread.Start();
        }
        started.ForEach(thread => thread.Join());
        return all;
    }

    // A peer on port 80 of `address` that takes every connection and never answers; each
    // case calls it from a thread of its own and cancels that call from this one once the
    // peer has its connection, then wants code 22 far below the call's own limit.
    private static int CancelInFlight(string address)
    {
        var listener = new TcpListener(IPAddress.Parse(address), 80);
        listener.Start();
        var held = new List<Socket>();
        var accepted = new AutoResetEvent(false);
        var acceptor = new Thread(() =>
        {
            try
            {
                for (;;)
                {
                    held.Add(listener.AcceptSocket());
                    accepted.Set();
                }
            }
            catch (SocketException)
            {
            }
            catch (ObjectDisposedException)
            {
            }
        });
        acceptor.IsBackground = true;
        acceptor.Start();
        var cases = new[]
        {
            Tuple.Create<string, Action<uint>>("DownloadAddress",
                id => Rpc.DownloadAddress(address, 1, timeLimitMs: 20000, clientId: id)),
            Tuple.Create<string, Action<uint>>("Call",
                id => Rpc.Call(address, 42, new byte[] { 1 }, timeLimitMs: 20000, clientId: id)),
        };
        foreach (var c in cases)
        {
            Check("a cancel from another thread stops " + c.Item1 + " waiting for its answer", () =>
            {
                const uint id = 7100;
                TarvorpcException thrown = null;
                var waiting = new Thread(() => thrown = Thrown(() => c.Item2(id)));
                waiting.Start();
                if (!accepted.WaitOne(10000))
                    return false;
                Thread.Sleep(200);
                int reached = Rpc.Cancel(id);
                bool ended = waiting.Join(5000);
                if (!ended)
                    waiting.Join();
                return ended && reached == 1 && thrown != null && thrown.Code == 22 &&
                       thrown.Name == "TARVORPC_E_CANCELLED";
            });
        }
        listener.Stop();
        held.ForEach(socket => socket.Close());
        return failures == 0 ? 0 : 1;
    }

    private static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "--cancel-in-flight")
            return CancelInFlight(args[1]);
        string server = args[0], silent = args[1], longAddress = args[2], header = args[3];
        string otherKey = args[4];
        var kinds = new[]
        {
            Tuple.Create(1, 0u, (string)null, "http://downloads.example/kind1/client-setup.exe"),
            Tuple.Create(2, 5u, (string)null, "http://downloads.example/kind2/update-5.zip"),
            Tuple.Create(3, 1u, (string)null, "http://downloads.example/kind3/plugin-1.dll"),
            Tuple.Create(4, 2u, (string)null, "http://downloads.example/kind4/skin-2.pak"),
            Tuple.Create(5, 3u, (string)null, "http://downloads.example/kind5/language-3.dat"),
            Tuple.Create(6, 4u, (string)null, "http://downloads.example/kind6/patch-4.bin"),
            Tuple.Create(7, 0u, (string)null, "http://downloads.example/kind7/manifest.xml"),
            Tuple.Create(8, 0u, "setup", "http://downloads.example/kind8/setup.msi"),
            Tuple.Create(9, 0u, "readme", "http://downloads.example/kind9/readme.txt"),
            Tuple.Create(10, 0u, "tools", "http://downloads.example/kind10/tools.cab"),
        };
        foreach (var k in kinds)
        {
            Check("kind " + k.Item1, () =>
                Rpc.DownloadAddress(server, k.Item1, k.Item2, k.Item3) == k.Item4);
        }
        Check("a long address needs a larger buffer", () =>
            Rpc.DownloadAddress(server, 2, 6) == longAddress);
        Check("no entry gives an empty address", () => Rpc.DownloadAddress(server, 3, 999) == "");
        Check("a call hands back the reply", () =>
        {
            byte[] body = Enumerable.Range(0, 700).Select(i => (byte)i).ToArray();
            Reply reply = Rpc.Call(server, 42, body, 7);
            return reply.Command == 42 && reply.BodyType == 7 && reply.Status == 0 &&
                   reply.Data.SequenceEqual(body);
        });
        Check("a refused connection throws code 3 with the reason", () =>
        {
            TarvorpcException e = Thrown(() => Rpc.DownloadAddress(silent, 1, timeLimitMs: 5000));
            return e != null && e.Code == 3 && e.Name == "TARVORPC_E_CONNECT" &&
                   e.Reason.Contains("refused") &&
                   e.Message.StartsWith("TARVORPC_E_CONNECT (3): ");
        });
        Check("a kind out of range throws 1000", () =>
        {
            TarvorpcException e = Thrown(() => Rpc.DownloadAddress(server, 11));
            return e != null && e.Code == 1000 && e.Name == "TARVORPC_E_INVALID_ARGUMENT";
        });
        Check("a malformed proxy setting throws 1000", () =>
        {
            TarvorpcException e = Thrown(() => Rpc.SetProxy("http://[broken"));
            return e != null && e.Code == 1000;
        });
        Check("an unknown option throws 1000 naming it", () =>
        {
            TarvorpcException e = Thrown(() => Rpc.SetOption("no_such_option", "on"));
            return e != null && e.Code == 1000 && e.Reason.Contains("no_such_option");
        });
        foreach (var k in new[] { kinds[0], kinds[1], kinds[7] })
        {
            Check("kind " + k.Item1 + " from a service with another key throws status 3", () =>
            {
                try
                {
                    Rpc.DownloadAddress(otherKey, k.Item1, k.Item2, k.Item3);
                }
                catch (TarvorpcStatusException e)
                {
                    return e.Status == 3 && e.Message ==
                        "status 3: the service cannot decipher the request: the library and " +
                        "the service use different envelope keys";
                }
                return false;
            });
        }
        Check("a call to a service with another key returns status 3", () =>
        {
            Reply reply = Rpc.Call(otherKey, 42, Encoding.ASCII.GetBytes("ping"));
            return reply.Command == 42 && reply.Status == 3 && reply.Data.Length == 0;
        });
        Check("a refusal is told only to the thread whose call it was", () =>
            EveryCallHolds(6, 10, (id, i) =>
            {
                if (id % 2 != 0)
                    return Rpc.DownloadAddress(server, 3, 999) == "";
                try
                {
                    Rpc.DownloadAddress(otherKey, 1);
                    return false;
                }
                catch (TarvorpcStatusException e)
                {
                    return e.Status == 3;
                }
            }));
        Check("a cancel with no call in flight reaches none and changes nothing", () =>
            Rpc.Cancel(4242) == 0 &&
            Rpc.DownloadAddress(server, kinds[0].Item1, clientId: 4242) == kinds[0].Item4);
        Check("calls work with connection reuse off", () =>
        {
            Rpc.SetOption("connection_reuse", "off");
            bool same = Rpc.DownloadAddress(server, kinds[0].Item1) == kinds[0].Item4;
            Rpc.SetOption("connection_reuse", "on");
            return same;
        });
        Check("threads each get their own answers", () =>
            EveryCallHolds(4, 10, (id, i) =>
            {
                byte[] body = Encoding.ASCII.GetBytes("thread " + id + " call " + i);
                Reply reply = Rpc.Call(server, (uint)(100 + id), body);
                var k = kinds[(id + i) % kinds.Length];
                return reply.Command == 100 + id && reply.Data.SequenceEqual(body) &&
                       Rpc.DownloadAddress(server, k.Item1, k.Item2, k.Item3) == k.Item4;
            }));
        Check("result names follow the header", () =>
        {
            var named = System.Text.RegularExpressions.Regex.Matches(
                System.IO.File.ReadAllText(header), @"^\s*(TARVORPC_[A-Z_]+) = (\d+)",
                System.Text.RegularExpressions.RegexOptions.Multiline);
            return Rpc.ResultName(22) == "TARVORPC_E_CANCELLED" &&
                   named.Count > 20 && named.Cast<System.Text.RegularExpressions.Match>().All(
                m => Rpc.ResultName(int.Parse(m.Groups[2].Value)) == m.Groups[1].Value);
        });
        return failures == 0 ? 0 : 1;
    }
}
