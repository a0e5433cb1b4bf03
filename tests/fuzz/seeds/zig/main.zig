const std = @import("std");
const Thing = @import("lib/thing.zig").Thing;
const c = @cImport({
    @cInclude("x.h");
});
const value = 42;

pub const Outer = struct {
    const Inner = struct {
        fn dup() void {}
        fn only() void {}
    };
    pub fn dup() void {}
    pub fn run(self: Outer) void {
        dup();
        dup();
        self.only();
        std.debug.print("", .{});
        run(self);
    }
};

const Color = union(enum) {
    red: u8,
    pub fn paint() void { helper(); }
};

fn helper() void {
    const local = struct {
        fn hidden() void {}
    };
    missing.call();
}
