int placeholder_x;
