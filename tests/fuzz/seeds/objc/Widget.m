#import "Absent/Widget.h"

@interface Widget ()
@property Label *hidden;
@end

@implementation Widget
- (void)layout {
  Label *l = [[Label alloc] init];
  Motor *m = nil;
  [self moveTo:1 y:2];
  [self count];
  [self.engine start];
  self.label;
  self.title;
  SEL s = @selector(draw);
  SEL t = @selector(title);
}
- (void)moveTo:(int)x y:(int)y {
  Engine *l = nil;
  [l account];
}
- (NSString *)title { return nil; }
- (void)draw {}
- (int)account { return 0; }
@end

@implementation Gadget
- (void)draw {}
@end
