#import "Absent/Widget.h"
@interface Widget (Extras)
- (void)extra;
@end
@implementation Widget (Extras)
- (void)extra { [Widget new]; }
@end
