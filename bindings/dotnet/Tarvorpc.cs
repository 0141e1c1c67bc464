// C# binding of tarvorpc: ask a tarvorpc service where to download something, or
// send it any other command.
//
//   string address = Tarvorpc.Rpc.DownloadAddress("rpc.example.net", kind: 1);
//
// Every method runs one whole call on the calling thread; any number of threads may
// call at once, and Rpc.Cancel(clientId) from another thread stops the calls of that
// client identifier, which then throw code 22 (TARVORPC_E_CANCELLED). A call that
// fails throws TarvorpcException with the library's result code, its name in
// tarvorpc.h and the library's one-line reason. A download address
// the service refused (a reply with a nonzero status, which the library hands over as
// an empty text) throws TarvorpcStatusException with the status and its meaning. The
// binding learns that status from the library's trace callback, which it sets for the
// process (RpcSetTraceCallback): a host that uses the binding does not set its own.
//
// The exports use the Windows API convention (stdcall in the 32-bit DLL, the one
// convention of the 64-bit DLL and the platform's C convention elsewhere); the reply
// callback is cdecl on every platform, and its delegate stays alive for the whole
// call. Texts go to the library as UTF-8 and are never touched by a code page.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;

namespace Tarvorpc
{
    /// <summary>The service's reply to <see cref="Rpc.Call"/>.</summary>
    public sealed class Reply
    {
        public Reply(uint command, uint bodyType, uint status, byte[] data)
        {
            Command = command;
            BodyType = bodyType;
            Status = status;
            Data = data;
        }

        /// <summary>The reply's command.</summary>
        public uint Command { get; }
        /// <summary>The block type of the reply's body, 0 to 65535.</summary>
        public uint BodyType { get; }
        /// <summary>The service's status for the request (0: accepted).</summary>
        public uint Status { get; }
        /// <summary>The deciphered reply body (empty when it has none).</summary>
        public byte[] Data { get; }
    }

    /// <summary>A call that did not succeed.</summary>
    public sealed class TarvorpcException : Exception
    {
        public TarvorpcException(int code, string reason)
            : base(Rpc.ResultName(code) + " (" + code + "): " + reason)
        {
            Code = code;
            Name = Rpc.ResultName(code);
            Reason = reason;
        }

        /// <summary>The library's result code (3, 1000, ...).</summary>
        public int Code { get; }
        /// <summary>Its name in tarvorpc.h ("TARVORPC_E_CONNECT").</summary>
        public string Name { get; }
        /// <summary>The library's reason for this failure, or the code's meaning.</summary>
        public string Reason { get; }
    }

    /// <summary>
    /// The service answered a download-address request with a nonzero status: it refused
    /// the request, so there is no address (the library's own result was a success with
    /// an empty text).
    /// </summary>
    public sealed class TarvorpcStatusException : Exception
    {
        public TarvorpcStatusException(uint status)
            : base("status " + status + ": " + Rpc.StatusMeaning(status))
        {
            Status = status;
            Meaning = Rpc.StatusMeaning(status);
        }

        /// <summary>The reply's status (3: the envelope keys differ, ...).</summary>
        public uint Status { get; }
        /// <summary>What the status says.</summary>
        public string Meaning { get; }
    }

    /// <summary>The library's calls.</summary>
    public static class Rpc
    {
        /// <summary>The whole call's time limit when none is given, as tarvo-rpc's.</summary>
        public const int DefaultTimeLimitMs = 10000;

        private const int Ok = 0;
        private const int BufferTooSmall = 1001;
        // A first buffer that holds any usual address; a longer one costs a second call.
        private const int FirstBufferSize = 512;
        private const int MaxGrowthAttempts = 4;

        private static readonly string[][] Results =
        {
            new[] { "0", "TARVORPC_OK", "every request was answered" },
            new[] { "1", "TARVORPC_E_NO_ADDRESS", "the server text yields no usable address" },
            new[] { "2", "TARVORPC_E_NO_SOCKET", "creating the socket failed" },
            new[] { "3", "TARVORPC_E_CONNECT", "the connection attempt failed" },
            new[] { "4", "TARVORPC_E_CONNECT_TIMEOUT", "the connection was not made within the connect wait" },
            new[] { "5", "TARVORPC_E_HELLO_SEND", "sending the hello request failed" },
            new[] { "6", "TARVORPC_E_HELLO_SEND_TIMEOUT", "the time limit ran out while sending the hello request" },
            new[] { "7", "TARVORPC_E_HELLO_REFUSED", "the hello's answer had status 100, or grew too large" },
            new[] { "8", "TARVORPC_E_HELLO_TIMEOUT", "no answer to the hello request within the time limit" },
            new[] { "9", "TARVORPC_E_HELLO_CLOSED", "the connection closed while waiting for the hello's answer" },
            new[] { "10", "TARVORPC_E_HELLO_BAD_HTTP", "the hello's answer was not a valid HTTP response" },
            new[] { "11", "TARVORPC_E_REQUEST_SEND", "sending the request failed" },
            new[] { "12", "TARVORPC_E_REQUEST_SEND_TIMEOUT", "the time limit ran out while sending the request" },
            new[] { "13", "TARVORPC_E_REQUEST_TOO_LARGE", "the request is larger than the largest packet" },
            new[] { "14", "TARVORPC_E_REPLY_CLOSED", "the connection closed while waiting for the reply" },
            new[] { "15", "TARVORPC_E_REPLY_TIMEOUT", "no reply to the request within the time limit" },
            new[] { "17", "TARVORPC_E_REPLY_BAD_HTTP", "the reply was not a valid HTTP response" },
            new[] { "18", "TARVORPC_E_REPLY_TOO_LARGE", "the reply grew to the largest packet size" },
            new[] { "19", "TARVORPC_E_PROXY_AUTH", "the proxy kept asking for authentication that could not be given" },
            new[] { "20", "TARVORPC_E_REPLY_UNSIGNED", "the reply did not carry a valid signature" },
            new[] { "22", "TARVORPC_E_CANCELLED", "the call was cancelled" },
            new[] { "1000", "TARVORPC_E_INVALID_ARGUMENT", "invalid argument or kind; nothing was sent" },
            new[] { "1001", "TARVORPC_E_BUFFER_TOO_SMALL", "the reply text does not fit" },
            new[] { "1002", "TARVORPC_E_INTERNAL", "internal failure (out of memory)" },
        };

        // tarvorpc.dll is loaded from the folder of this assembly, then from the system
        // folder; never from the current folder or PATH, where anyone could plant a DLL
        // of that name.
        private const DllImportSearchPath SearchPaths =
            DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.System32;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        private delegate void ReplyCallback(uint command, uint bodyType, IntPtr data, uint length,
                                            IntPtr userData, uint status);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int CreateRpc(uint clientId, byte[] server, uint command,
                                            uint bodyType, byte[] body, uint bodyLength,
                                            IntPtr userData, int timeLimitMs,
                                            ReplyCallback callback);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcRequestDownloadAddr(uint clientId, byte[] server, int kind,
                                                         uint number, int timeLimitMs,
                                                         byte[] buffer, ref uint bufferSize);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcRequestDownloadAddrV2(uint clientId, byte[] server, int kind,
                                                           byte[] text, int timeLimitMs,
                                                           byte[] buffer, ref uint bufferSize);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcSetProxy(byte[] proxy);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcSetOption(byte[] name, byte[] value);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcGetLastErrorText(byte[] buffer, ref uint bufferSize);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcCancel(uint clientId);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        private delegate void TraceCallback(IntPtr line, IntPtr userData);

        [DllImport("tarvorpc", CallingConvention = CallingConvention.Winapi)]
        [DefaultDllImportSearchPaths(SearchPaths)]
        private static extern int RpcSetTraceCallback(TraceCallback callback, IntPtr userData);

        // On Linux the library is the runtime package's libtarvorpc.so.0: "tarvorpc" would
        // be looked for as libtarvorpc.so, the link only the -dev package installs.
        private static readonly bool OnLinux = Environment.OSVersion.Platform == PlatformID.Unix;

        private static class LinuxLibrary
        {
            private const string Name = "libtarvorpc.so.0";

            [DllImport(Name)]
            internal static extern int CreateRpc(uint clientId, byte[] server, uint command,
                                                 uint bodyType, byte[] body, uint bodyLength,
                                                 IntPtr userData, int timeLimitMs,
                                                 ReplyCallback callback);

            [DllImport(Name)]
            internal static extern int RpcRequestDownloadAddr(uint clientId, byte[] server, int kind,
                                                              uint number, int timeLimitMs,
                                                              byte[] buffer, ref uint bufferSize);

            [DllImport(Name)]
            internal static extern int RpcRequestDownloadAddrV2(uint clientId, byte[] server,
                                                                int kind, byte[] text,
                                                                int timeLimitMs, byte[] buffer,
                                                                ref uint bufferSize);

            [DllImport(Name)]
            internal static extern int RpcSetProxy(byte[] proxy);

            [DllImport(Name)]
            internal static extern int RpcSetOption(byte[] name, byte[] value);

            [DllImport(Name)]
            internal static extern int RpcGetLastErrorText(byte[] buffer, ref uint bufferSize);

            [DllImport(Name)]
            internal static extern int RpcSetTraceCallback(TraceCallback callback, IntPtr userData);

            [DllImport(Name)]
            internal static extern int RpcCancel(uint clientId);
        }

        // The status of the reply to the request of this thread's running download-address
        // call (`watching`), read from the trace: the library calls the trace callback on
        // the thread of the call it is about. Outside quotes a reply line is
        // "tarvorpc MS call=N thread=T reply [http="..."] status=S ... matched=yes", and
        // quoted text has its quotes escaped.
        [ThreadStatic] private static bool watching;
        [ThreadStatic] private static long watchedStatus;
        private static readonly Regex ReplyLine = new Regex(
            "^tarvorpc \\S+ call=\\d+ thread=\\S+ reply (?:http=\"[^\"]*\" )?status=(\\d+) .* matched=yes",
            RegexOptions.CultureInvariant);
        private static readonly object TraceLock = new object();
        // Set once and never released: the library may call it from any later call.
        private static TraceCallback traceWatch;

        /// <summary>
        /// What a reply's status says: 1, 2 and 3 are tarvo-service's refusals (the body is
        /// not an envelope; a command-8 body is not a download-address request; the body
        /// does not decipher, so the library and the service use different envelope keys).
        /// </summary>
        public static string StatusMeaning(uint status)
        {
            switch (status)
            {
                case 0: return "the service accepted the request";
                case 1: return "the request's body is not an envelope";
                case 2: return "the service did not take the body for a download-address request";
                case 3:
                    return "the service cannot decipher the request: the library and the service " +
                           "use different envelope keys";
                case 100: return "the service no longer accepts the echo text";
                default: return "a status of the service's own";
            }
        }

        private static void OnTraceLine(IntPtr line, IntPtr userData)
        {
            // Runs inside the library's call: nothing may unwind into it.
            try
            {
                if (!watching || line == IntPtr.Zero)
                    return;
                Match match = ReplyLine.Match(Marshal.PtrToStringAnsi(line));
                if (match.Success)
                    watchedStatus = long.Parse(match.Groups[1].Value,
                                               System.Globalization.CultureInfo.InvariantCulture);
            }
            catch (Exception)
            {
            }
        }

        private static void WatchTrace()
        {
            lock (TraceLock)
            {
                if (traceWatch != null)
                    return;
                traceWatch = OnTraceLine;
                try
                {
                    if (OnLinux)
                        LinuxLibrary.RpcSetTraceCallback(traceWatch, IntPtr.Zero);
                    else
                        RpcSetTraceCallback(traceWatch, IntPtr.Zero);
                }
                catch (EntryPointNotFoundException)
                {
                    // A library from before the trace: refusals stay empty addresses there.
                }
            }
        }

        /// <summary>The name tarvorpc.h gives a result code, or "TARVORPC_RESULT_n".</summary>
        public static string ResultName(int code)
        {
            string[] known = Find(code);
            return known != null ? known[1] : "TARVORPC_RESULT_" + code;
        }

        /// <summary>
        /// Asks <paramref name="server"/> for the download address of <paramref name="kind"/>:
        /// kinds 1 to 6 send <paramref name="number"/> (2 to 6), kinds 7 to 10 send
        /// <paramref name="text"/> (8 to 10; null sends an empty text). Returns the address,
        /// "" when the service has none. A text longer than the first buffer is asked for
        /// again with a buffer of its size.
        /// </summary>
        /// <exception cref="TarvorpcException">the call failed (1000: kind out of range)</exception>
        /// <exception cref="TarvorpcStatusException">the service refused the request (status
        /// 3: the library and the service use different envelope keys)</exception>
        public static string DownloadAddress(string server, int kind, uint number = 0,
                                             string text = null,
                                             int timeLimitMs = DefaultTimeLimitMs,
                                             uint clientId = 0)
        {
            byte[] serverText = ZeroTerminated(server, "server");
            byte[] kindText = ZeroTerminated(text ?? "", "text");
            WatchTrace();
            int capacity = FirstBufferSize;
            for (int attempt = 0; attempt < MaxGrowthAttempts; attempt++)
            {
                byte[] buffer = new byte[capacity];
                uint size = (uint)capacity;
                int code;
                long status;
                watchedStatus = 0;
                watching = true;
                try
                {
                    if (kind >= 7 && kind <= 10)
                        code = OnLinux
                            ? LinuxLibrary.RpcRequestDownloadAddrV2(clientId, serverText, kind,
                                                                    kindText, timeLimitMs, buffer,
                                                                    ref size)
                            : RpcRequestDownloadAddrV2(clientId, serverText, kind, kindText,
                                                       timeLimitMs, buffer, ref size);
                    else
                        code = OnLinux
                            ? LinuxLibrary.RpcRequestDownloadAddr(clientId, serverText, kind, number,
                                                                  timeLimitMs, buffer, ref size)
                            : RpcRequestDownloadAddr(clientId, serverText, kind, number,
                                                     timeLimitMs, buffer, ref size);
                    status = watchedStatus;
                }
                finally
                {
                    watching = false;
                }
                if (code == Ok && size == 0 && status != 0)
                    throw new TarvorpcStatusException((uint)status);
                if (code == Ok)
                    return Encoding.UTF8.GetString(buffer, 0, (int)size);
                if (code != BufferTooSmall)
                    throw Failure(code);
                capacity = Math.Max((int)size, 1);
            }
            throw new TarvorpcException(BufferTooSmall, "the reply text grew again on every call");
        }

        /// <summary>
        /// Sends <paramref name="command"/> with <paramref name="body"/> (block type
        /// <paramref name="bodyType"/>, its low 16 bits) and returns the service's reply. A
        /// reply with a nonzero status is returned, not thrown; <see cref="StatusMeaning"/>
        /// tells tarvo-service's 1, 2 and 3.
        /// </summary>
        /// <exception cref="TarvorpcException">the call failed</exception>
        public static Reply Call(string server, uint command, byte[] body = null,
                                 uint bodyType = 0, int timeLimitMs = DefaultTimeLimitMs,
                                 uint clientId = 0)
        {
            byte[] serverText = ZeroTerminated(server, "server");
            byte[] bytes = body ?? new byte[0];
            Reply reply = null;
            ReplyCallback callback = (replyCommand, replyBodyType, data, length, userData, status) =>
            {
                byte[] copy = new byte[length];
                if (length > 0)
                    Marshal.Copy(data, copy, 0, (int)length);
                reply = new Reply(replyCommand, replyBodyType, status, copy);
            };
            int code = OnLinux
                ? LinuxLibrary.CreateRpc(clientId, serverText, command, bodyType, bytes,
                                         (uint)bytes.Length, IntPtr.Zero, timeLimitMs, callback)
                : CreateRpc(clientId, serverText, command, bodyType, bytes, (uint)bytes.Length,
                            IntPtr.Zero, timeLimitMs, callback);
            // The library may call the delegate until CreateRpc returns.
            GC.KeepAlive(callback);
            if (code != Ok)
                throw Failure(code);
            if (reply == null)
                throw new TarvorpcException(1002, "the call ended without a reply");
            return reply;
        }

        /// <summary>
        /// Sets the proxy of the process's calls from now on: null for the automatic choice,
        /// "" or "direct" for none, or "[http://][user[:password]@]host[:port]".
        /// </summary>
        /// <exception cref="TarvorpcException">a malformed setting (1000); the old one stays</exception>
        public static void SetProxy(string proxy)
        {
            byte[] setting = proxy == null ? null : ZeroTerminated(proxy, "proxy");
            int code = OnLinux ? LinuxLibrary.RpcSetProxy(setting) : RpcSetProxy(setting);
            if (code != Ok)
                throw Failure(code);
        }

        /// <summary>
        /// Sets one of the library's process-wide options for the calls from now on:
        /// "connection_reuse" "on"/"off", "idle_seconds" "0".."60", "echo_reuse" "off"/"on".
        /// </summary>
        /// <exception cref="TarvorpcException">an unknown name or a malformed value (1000)</exception>
        public static void SetOption(string name, string value)
        {
            byte[] nameText = ZeroTerminated(name, "name"), valueText = ZeroTerminated(value, "value");
            int code = OnLinux ? LinuxLibrary.RpcSetOption(nameText, valueText)
                               : RpcSetOption(nameText, valueText);
            if (code != Ok)
                throw Failure(code);
        }

        /// <summary>
        /// Stops every call of this process in flight with <paramref name="clientId"/> (the
        /// clientId its method was given; RpcCancel): each throws
        /// <see cref="TarvorpcException"/> with code 22, TARVORPC_E_CANCELLED, as soon as it
        /// can. Any thread may call it, also a reply callback; it only signals the calls and
        /// never waits for them. It is not sticky: a call that starts after it returns runs
        /// as usual. Throws nothing.
        /// </summary>
        /// <returns>How many calls it reached: 0 when none with that identifier was in flight
        /// (nothing changes), also when the library cannot be loaded or is from before
        /// RpcCancel; -1 when the library failed inside (out of memory).</returns>
        public static int Cancel(uint clientId)
        {
            try
            {
                return OnLinux ? LinuxLibrary.RpcCancel(clientId) : RpcCancel(clientId);
            }
            catch (EntryPointNotFoundException)
            {
                return 0;
            }
            catch (DllNotFoundException)
            {
                return 0;
            }
        }

        private static string[] Find(int code)
        {
            string text = code.ToString(System.Globalization.CultureInfo.InvariantCulture);
            foreach (string[] row in Results)
            {
                if (row[0] == text)
                    return row;
            }
            return null;
        }

        private static byte[] ZeroTerminated(string text, string what)
        {
            if (text == null)
                throw new ArgumentNullException(what);
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException("holds a zero character", what);
            byte[] encoded = Encoding.UTF8.GetBytes(text);
            byte[] result = new byte[encoded.Length + 1];
            Array.Copy(encoded, result, encoded.Length);
            return result;
        }

        // Read on the thread that made the call: the library keeps one text per thread.
        private static TarvorpcException Failure(int code)
        {
            string reason = LastErrorText();
            if (reason.Length == 0)
            {
                string[] known = Find(code);
                reason = known != null ? known[2] : "unknown result code";
            }
            return new TarvorpcException(code, reason);
        }

        private static string LastErrorText()
        {
            uint size = 256;
            for (int attempt = 0; attempt < 2; attempt++)
            {
                byte[] buffer = new byte[size];
                uint wanted = size;
                int code = OnLinux ? LinuxLibrary.RpcGetLastErrorText(buffer, ref wanted)
                                   : RpcGetLastErrorText(buffer, ref wanted);
                if (code == Ok)
                    return Encoding.UTF8.GetString(buffer, 0, (int)wanted);
                if (code != BufferTooSmall)
                    break;
                size = wanted;
            }
            return "";
        }
    }
}
